"""Prints an .xls workbook as JSON, read with xlrd (formatting on) and by walking the records of its
"Workbook" stream: sheets with their names, visibility, cells and styles, row heights, column widths,
gridlines, and the print set-up, header and footer records. With "last-row" after the file, only the cells of
each sheet's last row are listed."""
import json
import struct
import sys

import xlrd
from xlrd import compdoc


def rgb(book, index):
    colour = book.colour_map.get(index)
    return list(colour) if colour else None


def style(book, xf_index):
    xf = book.xf_list[xf_index]
    font = book.font_list[xf.font_index]
    border = xf.border
    return {
        "font": font.name, "size": font.height / 20, "color": rgb(book, font.colour_index),
        "fill": xf.background.fill_pattern, "fillColor": rgb(book, xf.background.pattern_colour_index),
        "indent": xf.alignment.indent_level, "alignV": xf.alignment.vert_align,
        "left": border.left_line_style, "leftColor": rgb(book, border.left_colour_index),
        "right": border.right_line_style, "rightColor": rgb(book, border.right_colour_index),
        "bottom": border.bottom_line_style, "bottomColor": rgb(book, border.bottom_colour_index),
    }


def records(stream, start):
    """The records of the substream that begins at start, up to its EOF."""
    at = start
    while at + 4 <= len(stream):
        kind, size = struct.unpack_from("<HH", stream, at)
        yield kind, stream[at + 4:at + 4 + size]
        at += 4 + size
        if kind == 0x000A:
            return


def unicode_text(data):
    if not data:
        return ""
    count, flags = struct.unpack_from("<HB", data, 0)
    raw = data[3:]
    return raw[:count].decode("latin-1") if flags & 1 == 0 else raw[:2 * count].decode("utf-16-le")


def page_setup(stream, offset):
    out = {}
    for kind, data in records(stream, offset):
        if kind == 0x00A1:
            (paper, scale, start, fit_wide, fit_tall, options, res, vres, margin_header, margin_footer,
             copies) = struct.unpack("<HHHHHHHHddH", data[:34])
            out.update(landscape=not options & 0x2, fitWide=fit_wide, fitTall=fit_tall,
                       headerMargin=margin_header, footerMargin=margin_footer)
        elif kind == 0x0081:
            out["fitToPage"] = bool(struct.unpack("<H", data[:2])[0] & 0x0100)
        elif kind == 0x0014:
            out["header"] = unicode_text(data)
        elif kind == 0x0015:
            out["footer"] = unicode_text(data)
    return out


def main(path, last_row_only=False):
    book = xlrd.open_workbook(path, formatting_info=True, ragged_rows=True)
    data = open(path, "rb").read()
    stream = compdoc.CompDoc(data, logfile=sys.stderr).get_named_stream("Workbook")
    offsets = []
    for kind, body in records(stream, 0):
        if kind == 0x0085:
            offsets.append(struct.unpack("<I", body[:4])[0])
    sheets = []
    for index in range(book.nsheets):
        sheet = book.sheet_by_index(index)
        cells = []
        for r in range(sheet.nrows - 1 if last_row_only else 0, sheet.nrows):
            for c in range(sheet.row_len(r)):
                cell = sheet.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                cells.append({"row": r, "col": c, "type": cell.ctype, "value": cell.value,
                              "style": style(book, cell.xf_index)})
        sheets.append({
            "name": sheet.name, "visibility": sheet.visibility, "gridlines": bool(sheet.show_grid_lines),
            "rows": {str(r): info.height / 20 for r, info in sheet.rowinfo_map.items() if info.height_mismatch},
            "fitted": {str(r): info.height / 20 for r, info in sheet.rowinfo_map.items() if not info.height_mismatch},
            "cols": {str(c): info.width / 256 for c, info in sheet.colinfo_map.items()},
            "cells": cells, "setup": page_setup(stream, offsets[index]),
        })
    json.dump({"sheets": sheets}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1], len(sys.argv) > 2 and sys.argv[2] == "last-row")

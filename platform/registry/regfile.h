// regedit's text format (".reg", "Windows Registry Editor Version 5.00"): a reader into sections and a
// writer back, so fixtures can be written by hand. Both are pure and thread-safe; the store applies and
// produces sections (Registry::importRegText, exportRegText).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/names.h"
#include "platform/registry/value.h"

namespace kes::registry {

// Why a .reg text was refused: a Win32 code, the line it was found on (0 when no line is to blame) and
// a message that names the line.
struct RegFileError {
  DWORD code = ERROR_SUCCESS;
  int line = 0;
  std::string message;
};

// "name"=data, or "name"=- to delete the value; "" is the default value (@).
struct RegValueLine {
  int line = 0;
  std::u16string name;
  bool remove = false;
  Value value;
  bool operator==(const RegValueLine& o) const {  // where it stood in the file does not count
    return name == o.name && remove == o.remove && value == o.value;
  }
};

// [HKEY_...\path] with its values, or [-HKEY_...\path] to delete the key and everything below it.
struct RegSection {
  int line = 0;
  bool remove = false;
  Hive hive = Hive::LocalMachine;
  std::u16string path;  // below the hive, names separated by "\"
  std::vector<RegValueLine> values;
  bool operator==(const RegSection& o) const {
    return remove == o.remove && hive == o.hive && path == o.path && values == o.values;
  }
};

enum class RegFileEncoding { Utf16, Utf8 };

// The text of a .reg file's bytes: UTF-16 by its byte-order mark (or zero high bytes), else UTF-8.
DWORD decodeRegFile(std::string_view bytes, std::u16string& text, RegFileError* error = nullptr);
// UTF-16LE with a byte-order mark as regedit writes it, or plain UTF-8 for hand-kept fixtures.
std::string encodeRegFile(std::u16string_view text, RegFileEncoding encoding);

// ERROR_BAD_FORMAT (with the line) for text that is not a well-formed .reg file; sections are then empty.
DWORD parseRegText(std::u16string_view text, std::vector<RegSection>& sections, RegFileError* error = nullptr);

// Writes sections as regedit does: strings quoted where they can be, otherwise hex(1), long hex lists
// wrapped with "\". ERROR_INVALID_DATA for a name no .reg line can hold (a line break in it).
DWORD formatRegText(std::span<const RegSection> sections, std::u16string& text);

}  // namespace kes::registry

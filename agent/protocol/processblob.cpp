#include "agent/protocol/processblob.h"

#include <charconv>
#include <cstring>

namespace kes::agent {
namespace {

constexpr std::uint8_t kTextMark = 0xFF;
constexpr std::uint16_t kUnicodeMark = 0xFFFE;

void WriteBitmap(ArchiveWriter& out, const IconBitmap& bitmap) {
  out.Bytes(bitmap.info.data(), bitmap.info.size());
  if (!bitmap.info.empty()) out.Bytes(bitmap.bits.data(), bitmap.bits.size());
}

bool ReadBitmap(ArchiveReader& in, IconBitmap& bitmap) {
  if (!in.Bytes(bitmap.info)) return false;
  if (bitmap.info.empty()) return bitmap.bits.clear(), true;
  return in.Bytes(bitmap.bits);
}

void WriteIcon(ArchiveWriter& out, const ProcessIcon& icon) {
  WriteBitmap(out, icon.color);
  WriteBitmap(out, icon.mask);
}

bool ReadIcon(ArchiveReader& in, ProcessIcon& icon) { return ReadBitmap(in, icon.color) && ReadBitmap(in, icon.mask); }

bool ReadItemFrom(ArchiveReader& in, ProcessItemData& item) {
  item = ProcessItemData();
  const bool ok = in.U32(item.processId) && in.U32(item.parentProcessId) && in.Text(item.owner) &&
                  in.U32(item.sessionId) && in.Text(item.name) && in.Text(item.imagePath) && in.Text(item.arguments) &&
                  in.Text(item.windowTitles) && in.Text(item.companyName) && in.Text(item.fileDescription) &&
                  in.Text(item.fileVersion) && in.Text(item.productName) && in.Text(item.productVersion) &&
                  in.U64(item.creationTime) && in.U32(item.priority) && in.U32(item.cpuPercent) &&
                  in.U64(item.cpuTime) && in.U32(item.handleCount) && in.U32(item.ioReadKB) &&
                  in.U32(item.ioWrittenKB) && in.U32(item.gdiObjects) && in.U32(item.userObjects) &&
                  in.U32(item.pageFaults) && in.U32(item.workingSetKB) && in.U32(item.threadCount) &&
                  in.I32(item.iconIndex) && ReadIcon(in, item.icon);
  item.hasIcon = ok && !item.icon.color.info.empty();
  return ok;
}

// Items travel as byte runs, each of which must hold exactly one item.
bool ReadItemList(ArchiveReader& in, std::vector<ProcessItemData>& out) {
  std::uint32_t count = 0;
  if (!in.Count(count)) return false;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!in.Bytes(bytes)) return false;
    ProcessItemData item;
    if (!ReadProcessItem(bytes.data(), bytes.size(), item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

void WriteItemList(ArchiveWriter& out, const std::vector<std::vector<std::uint8_t>>& items) {
  out.Count(static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) out.Bytes(item.data(), item.size());
}

bool ParseU32(std::u16string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseReal(std::u16string_view text, double& out) {
  if (text.empty() || text.size() > 64) return false;
  std::string narrow;
  for (char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || c == u'.' || c == u'-')) return false;
    narrow.push_back(static_cast<char>(c));
  }
  const auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), out);
  return ec == std::errc() && end == narrow.data() + narrow.size();
}

// Reads up to `stop` (not taken); false when it is missing.
bool Field(std::u16string_view& text, char16_t stop, std::u16string_view& field) {
  const std::size_t at = text.find(stop);
  if (at == std::u16string_view::npos) return false;
  field = text.substr(0, at);
  text.remove_prefix(at + 1);
  return true;
}

bool ParseInstance(std::u16string_view body, bool compact, bool real, CounterInstanceText& out) {
  // The values are the last fields and their number the one before them, so a name may hold commas.
  std::vector<std::u16string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i)
    if (i == body.size() || body[i] == u',') {
      fields.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  std::size_t countAt = 0;
  std::uint32_t count = 0;
  if (compact) {
    if (!ParseU32(fields[0], count) || fields.size() != count + 1u) return false;
  } else {
    for (std::uint32_t n = 0; n < fields.size(); ++n) {
      const std::size_t candidate = fields.size() - 1 - n;
      if (candidate >= 1 && ParseU32(fields[candidate], count) && count == n) {
        countAt = candidate;
        break;
      }
      if (candidate == 0) return false;
    }
    if (countAt == 0) return false;
    out.name.assign(body.substr(0, static_cast<std::size_t>(fields[countAt].data() - body.data()) - 1));
  }
  for (std::size_t i = countAt + 1; i < fields.size(); ++i) {
    std::u16string_view pair = fields[i];
    std::u16string_view flag;
    if (!Field(pair, u'=', flag)) return false;
    CounterInstanceText::Value value;
    if (!ParseU32(flag, value.flag)) return false;
    if (real) {
      if (!ParseReal(pair, value.value)) return false;
    } else {
      std::uint32_t integer = 0;
      if (!ParseU32(pair, integer)) return false;
      value.value = integer;
    }
    out.values.push_back(value);
  }
  return true;
}

// A list, "%u" and that many "[...]", up to the next "|" or the end.
bool ParseList(std::u16string_view& text, bool last, bool compact, bool real, std::vector<CounterInstanceText>& out) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9') ++digits;
  if (digits == 0) {
    // An empty part.
    if (last) return text.empty();
    if (text.empty() || text[0] != u'|') return false;
    text.remove_prefix(1);
    return true;
  }
  std::uint32_t count = 0;
  if (!ParseU32(text.substr(0, digits), count)) return false;
  text.remove_prefix(digits);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (text.empty() || text[0] != u'[') return false;
    text.remove_prefix(1);
    std::u16string_view body;
    if (!Field(text, u']', body)) return false;
    CounterInstanceText instance;
    if (!ParseInstance(body, compact, real, instance)) return false;
    out.push_back(std::move(instance));
  }
  if (last) return text.empty();
  if (text.empty() || text[0] != u'|') return false;
  text.remove_prefix(1);
  return true;
}

bool ParsePair(std::u16string_view text, std::uint32_t& a, std::uint32_t& b) {
  std::u16string_view first;
  return Field(text, u',', first) && ParseU32(first, a) && ParseU32(text, b);
}

}  // namespace

void ArchiveWriter::U16(std::uint16_t v) {
  data_.push_back(static_cast<std::uint8_t>(v));
  data_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void ArchiveWriter::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v));
  U16(static_cast<std::uint16_t>(v >> 16));
}

void ArchiveWriter::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v));
  U32(static_cast<std::uint32_t>(v >> 32));
}

void ArchiveWriter::Count(std::uint32_t v) {
  if (v < 0xFFFF) return U16(static_cast<std::uint16_t>(v));
  U16(0xFFFF);
  U32(v);
}

void ArchiveWriter::Text(std::u16string_view text) {
  U8(kTextMark);
  U16(kUnicodeMark);
  const std::size_t n = text.size();
  if (n <= 254) {
    U8(static_cast<std::uint8_t>(n));
  } else {
    U8(0xFF);
    if (n <= 0xFFFD) {
      U16(static_cast<std::uint16_t>(n));
    } else {
      U16(0xFFFF);
      U32(static_cast<std::uint32_t>(n));
    }
  }
  data_.reserve(data_.size() + 2 * n);
  for (char16_t c : text) U16(static_cast<std::uint16_t>(c));
}

void ArchiveWriter::Bytes(const void* bytes, std::size_t size) {
  Count(static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (size) data_.insert(data_.end(), p, p + size);
}

bool ArchiveReader::Take(std::size_t n, const std::uint8_t*& out) {
  if (failed_ || Left() < n) return failed_ = true, false;
  out = at_;
  at_ += n;
  return true;
}

bool ArchiveReader::U8(std::uint8_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(1, p)) return false;
  v = p[0];
  return true;
}

bool ArchiveReader::U16(std::uint16_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(2, p)) return false;
  v = static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return true;
}

bool ArchiveReader::U32(std::uint32_t& v) {
  const std::uint8_t* p = nullptr;
  if (!Take(4, p)) return false;
  v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  return true;
}

bool ArchiveReader::I32(std::int32_t& v) {
  std::uint32_t u = 0;
  if (!U32(u)) return false;
  v = static_cast<std::int32_t>(u);
  return true;
}

bool ArchiveReader::U64(std::uint64_t& v) {
  std::uint32_t low = 0, high = 0;
  if (!U32(low) || !U32(high)) return false;
  v = std::uint64_t(high) << 32 | low;
  return true;
}

bool ArchiveReader::Count(std::uint32_t& v) {
  std::uint16_t small = 0;
  if (!U16(small)) return false;
  if (small != 0xFFFF) return v = small, true;
  return U32(v);
}

bool ArchiveReader::Text(std::u16string& out) {
  out.clear();
  std::uint8_t mark = 0, shortLength = 0;
  std::uint16_t unicode = 0;
  if (!U8(mark) || !U16(unicode) || !U8(shortLength)) return false;
  if (mark != kTextMark || unicode != kUnicodeMark) return failed_ = true, false;
  std::uint32_t length = shortLength;
  if (shortLength == 0xFF) {
    std::uint16_t middle = 0;
    if (!U16(middle)) return false;
    if (middle == 0xFFFE) return failed_ = true, false;
    length = middle;
    if (middle == 0xFFFF && !U32(length)) return false;
  }
  const std::uint8_t* p = nullptr;
  if (length > Left() / 2 || !Take(std::size_t(length) * 2, p)) return failed_ = true, false;
  out.resize(length);
  for (std::uint32_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  return true;
}

bool ArchiveReader::Bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t size = 0;
  if (!Count(size)) return false;
  const std::uint8_t* p = nullptr;
  if (!Take(size, p)) return false;
  out.assign(p, p + size);
  return true;
}

bool ProcessItemData::operator==(const ProcessItemData& o) const {
  auto bitmapEq = [](const IconBitmap& a, const IconBitmap& b) { return a.info == b.info && a.bits == b.bits; };
  return processId == o.processId && parentProcessId == o.parentProcessId && owner == o.owner &&
         sessionId == o.sessionId && name == o.name && imagePath == o.imagePath && arguments == o.arguments &&
         windowTitles == o.windowTitles && companyName == o.companyName && fileDescription == o.fileDescription &&
         fileVersion == o.fileVersion && productName == o.productName && productVersion == o.productVersion &&
         creationTime == o.creationTime && priority == o.priority && cpuPercent == o.cpuPercent &&
         cpuTime == o.cpuTime && handleCount == o.handleCount && ioReadKB == o.ioReadKB &&
         ioWrittenKB == o.ioWrittenKB && gdiObjects == o.gdiObjects && userObjects == o.userObjects &&
         pageFaults == o.pageFaults && workingSetKB == o.workingSetKB && threadCount == o.threadCount &&
         iconIndex == o.iconIndex && hasIcon == o.hasIcon && bitmapEq(icon.color, o.icon.color) &&
         bitmapEq(icon.mask, o.icon.mask);
}

std::vector<std::uint8_t> SerializeProcessItem(const ProcessItemData& item, bool light) {
  ArchiveWriter out;
  out.U32(item.processId);
  out.U32(item.parentProcessId);
  out.Text(item.owner);
  out.U32(item.sessionId);
  out.Text(item.name);
  out.Text(item.imagePath);
  out.Text(item.arguments);
  out.Text(item.windowTitles);
  out.Text(item.companyName);
  out.Text(light ? std::u16string_view() : item.fileDescription);
  out.Text(light ? std::u16string_view() : item.fileVersion);
  out.Text(item.productName);
  out.Text(light ? std::u16string_view() : item.productVersion);
  out.U64(item.creationTime);
  out.U32(item.priority);
  out.U32(item.cpuPercent);
  out.U64(item.cpuTime);
  out.U32(item.handleCount);
  out.U32(item.ioReadKB);
  out.U32(item.ioWrittenKB);
  out.U32(item.gdiObjects);
  out.U32(item.userObjects);
  out.U32(item.pageFaults);
  out.U32(item.workingSetKB);
  out.U32(item.threadCount);
  out.I32(light ? -1 : item.iconIndex);
  if (light || !item.hasIcon) {
    out.Count(0);
    out.Count(0);
  } else {
    WriteIcon(out, item.icon);
  }
  return std::move(out.Data());
}

bool ReadProcessItem(const std::uint8_t* data, std::size_t size, ProcessItemData& out) {
  ArchiveReader in(data, size);
  return ReadItemFrom(in, out) && in.AtEnd();
}

void WriteSnapshotBlob(ArchiveWriter& out, std::u16string_view counters,
                       const std::vector<std::vector<std::uint8_t>>& items, const std::vector<ProcessIcon>& icons) {
  out.Text(counters);
  WriteItemList(out, items);
  out.U32(static_cast<std::uint32_t>(icons.size()));
  for (const ProcessIcon& icon : icons) WriteIcon(out, icon);
}

void WriteRefreshBlob(ArchiveWriter& out, std::u16string_view counters,
                      const std::vector<std::vector<std::uint8_t>>& added, const std::vector<std::uint32_t>& ended,
                      const std::vector<ProcessChanges>& changed) {
  out.Text(counters);
  WriteItemList(out, added);
  out.Count(static_cast<std::uint32_t>(ended.size()));
  for (std::uint32_t pid : ended) out.U32(pid);
  out.Count(static_cast<std::uint32_t>(changed.size()));
  for (const ProcessChanges& change : changed) {
    out.U32(change.processId);
    out.Count(static_cast<std::uint32_t>(change.deltas.size()));
    for (const GP_DELTA& delta : change.deltas) {
      out.U32(delta.id);
      out.Text(delta.text);
    }
  }
}

bool ReadSnapshotBlob(const std::uint8_t* data, std::size_t size, ProcessSnapshotBlob& out) {
  out = ProcessSnapshotBlob();
  ArchiveReader in(data, size);
  std::uint32_t icons = 0;
  if (!in.Text(out.counters) || !ReadItemList(in, out.items) || !in.U32(icons)) return false;
  for (std::uint32_t i = 0; i < icons; ++i) {
    ProcessIcon icon;
    if (!ReadIcon(in, icon)) return false;
    out.icons.push_back(std::move(icon));
  }
  return in.AtEnd();
}

bool ReadRefreshBlob(const std::uint8_t* data, std::size_t size, ProcessRefreshBlob& out) {
  out = ProcessRefreshBlob();
  ArchiveReader in(data, size);
  std::uint32_t count = 0;
  if (!in.Text(out.counters) || !ReadItemList(in, out.added) || !in.Count(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t pid = 0;
    if (!in.U32(pid)) return false;
    out.ended.push_back(pid);
  }
  if (!in.Count(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    ProcessChanges change;
    std::uint32_t deltas = 0;
    if (!in.U32(change.processId) || !in.Count(deltas)) return false;
    for (std::uint32_t d = 0; d < deltas; ++d) {
      GP_DELTA delta;
      if (!in.U32(delta.id) || !in.Text(delta.text)) return false;
      change.deltas.push_back(std::move(delta));
    }
    out.changed.push_back(std::move(change));
  }
  return in.AtEnd();
}

bool ApplyProcessDelta(ProcessItemData& item, const GP_DELTA& delta) {
  if (delta.id == kDeltaWindowTitles) return item.windowTitles = delta.text, true;
  if (delta.id == kDeltaCpuTime) {
    std::u16string_view text = delta.text;
    std::u16string_view high;
    std::uint32_t h = 0, l = 0;
    if (!Field(text, u'|', high) || !ParseU32(high, h) || !ParseU32(text, l)) return false;
    item.cpuTime = std::uint64_t(h) << 32 | l;
    return true;
  }
  std::uint32_t* field = nullptr;
  switch (delta.id) {
    case kDeltaPriority: field = &item.priority; break;
    case kDeltaCpuPercent: field = &item.cpuPercent; break;
    case kDeltaHandles: field = &item.handleCount; break;
    case kDeltaIoRead: field = &item.ioReadKB; break;
    case kDeltaIoWritten: field = &item.ioWrittenKB; break;
    case kDeltaGdiObjects: field = &item.gdiObjects; break;
    case kDeltaUserObjects: field = &item.userObjects; break;
    case kDeltaPageFaults: field = &item.pageFaults; break;
    case kDeltaWorkingSet: field = &item.workingSetKB; break;
    case kDeltaThreads: field = &item.threadCount; break;
    default: return false;
  }
  return ParseU32(delta.text, *field);
}

bool ParseCountersText(std::u16string_view text, bool compact, CountersText& out) {
  out = CountersText();
  std::u16string_view a, b, c;
  if (!Field(text, u'|', a) || !Field(text, u'|', b) || !Field(text, u'|', c)) return false;
  if (!a.empty() || !b.empty() || !c.empty()) {
    if (!ParseU32(a, out.processes) || !ParseU32(b, out.threads) || !ParseU32(c, out.handles)) return false;
    out.hasTotals = true;
  }
  std::u16string_view memory;
  if (!Field(text, u'|', memory)) return false;
  if (compact) {
    if (!memory.empty()) {
      if (!ParsePair(memory, out.availPhysKB, out.availCommitKB)) return false;
      out.hasMemory = true;
    }
  } else {
    std::u16string_view totals;
    if (!Field(text, u'|', totals)) return false;
    if (!memory.empty() || !totals.empty()) {
      if (!ParsePair(memory, out.availPhysKB, out.availCommitKB) ||
          !ParsePair(totals, out.totalPhysKB, out.commitLimitKB))
        return false;
      out.hasMemory = true;
    }
  }
  return ParseList(text, false, compact, true, out.processors) && ParseList(text, false, compact, false, out.disks) &&
         ParseList(text, true, compact, false, out.networks);
}

}  // namespace kes::agent

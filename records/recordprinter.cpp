#include "records/recordprinter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/text/utf.h"

namespace Services::KCoS::Operator {
namespace {

using namespace CoreObjects;

template <typename T>
T Read(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::string Wide(const std::uint8_t* bytes, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return kes::text::toUtf8(text);
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

void PrintBag(const ODataObject& bag, int depth, std::string& out);

void PrintList(const ODataObjectList& list, int depth, std::string& out) {
  for (int position = 1; position <= list.GetCount(); ++position) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += "[" + std::to_string(position) + "]\n";
    PrintBag(list.GetAt(position), depth + 1, out);
  }
}

// A value whose length does not fit its type prints as hex: the printer shows what is stored.
std::string Scalar(std::uint8_t type, const std::uint8_t* v, std::size_t size) {
  char text[32];
  switch (type) {
    case DT_BOOL:
      if (size == 1) return v[0] ? "true" : "false";
      break;
    case DT_INT32:
      if (size == 4) return std::to_string(Read<std::int32_t>(v));
      break;
    case DT_UINT32:
      if (size == 4) return std::to_string(Read<std::uint32_t>(v));
      break;
    case DT_INT64:
      if (size == 8) return std::to_string(Read<std::int64_t>(v));
      break;
    case DT_UINT64:
    case DT_TIME:
      if (size == 8) return std::to_string(Read<std::uint64_t>(v));
      break;
    case DT_FLOAT:
      if (size == 4) {
        std::snprintf(text, sizeof text, "%g", static_cast<double>(Read<float>(v)));
        return text;
      }
      break;
    case DT_DOUBLE:
      if (size == 8) {
        std::snprintf(text, sizeof text, "%g", Read<double>(v));
        return text;
      }
      break;
    case DT_STRINGW:
      if (size % 2 == 0) return "\"" + Wide(v, size) + "\"";
      break;
    case DT_STRINGA:
      return "\"" + std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), size)) +
             "\"";
    default:
      break;
  }
  return "0x" + Hex(v, size);
}

void PrintBag(const ODataObject& bag, int depth, std::string& out) {
  const OMemObject image = bag.ODataObject::Serialize();
  const std::uint8_t* d = image.Bytes();
  const std::uint64_t size = image.GetSize();
  std::uint64_t p = 0;
  while (d && size >= p + 6) {
    const std::uint8_t type = d[p];
    const std::uint64_t nameLength = d[p + 1];
    if (p + 6 + nameLength > size) break;
    const std::string name(reinterpret_cast<const char*>(d + p + 2), nameLength);
    const std::uint64_t valueLength = Read<std::uint32_t>(d + p + 2 + nameLength);
    const std::uint64_t value = p + 6 + nameLength;
    if (value + valueLength > size) break;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += name + " (" + std::to_string(type) + ")";
    if (type == DT_OBJECT || type == DT_LIST) {
      OMemObject nested;
      nested.SetData(d + value, valueLength);
      out += ":\n";
      if (type == DT_OBJECT) {
        ODataObject child;
        child.Deserialize(nested);
        PrintBag(child, depth + 1, out);
      } else {
        ODataObjectList child;
        child.Deserialize(nested);
        PrintList(child, depth + 1, out);
      }
    } else {
      out += ": " + Scalar(type, d + value, static_cast<std::size_t>(valueLength)) + "\n";
    }
    p = value + valueLength;
  }
}

}  // namespace

std::string PrintRecord(const ODataObject& record) {
  std::string out;
  PrintBag(record, 0, out);
  return out;
}

std::string PrintRecordList(const ODataObjectList& records) {
  std::string out;
  PrintList(records, 0, out);
  return out;
}

}  // namespace Services::KCoS::Operator

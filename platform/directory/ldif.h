// Reader of the LDIF text the directory is kept in: the content records of RFC 2849 that a hand-written
// file uses ("dn:", "name: value", base64 "name:: ...", folded lines, "#" comments, blank lines between
// entries, an optional "version: 1"). Change records and values read from URLs are refused.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kes::directory {

// One "name: value" line; the value is raw bytes (UTF-8 text, or binary from base64).
struct LdifValue {
  std::size_t line = 0;
  std::string name;
  std::string value;
};

struct LdifRecord {
  std::size_t line = 0;  // of its "dn:" line
  std::size_t begin = 0;  // byte offset of its "dn:" line
  std::size_t end = 0;    // byte offset just past the line end of its last line
  std::string dn;
  std::vector<LdifValue> values;  // in file order; an attribute may repeat
};

// Where and why a text is not a directory.
struct LdifError {
  std::size_t line = 0;  // 1-based; 0 when the fault is not on one line
  std::u16string message;
};

struct LdifResult {
  std::vector<LdifRecord> records;
  LdifError error;
  bool ok() const { return error.message.empty(); }
};

// Stops at the first fault and then holds no records.
LdifResult parseLdif(std::string_view text);

// Whether the reader takes a name as an attribute's: a descriptor or an OID, options after ";". Anything else
// written before a value's colon would be read as other lines, or other attributes.
bool isAttributeName(std::string_view name);

// A value as one "name: value" or "name:: base64" line with its line end, as RFC 2849 asks: base64 for
// values that are not plain ASCII or that begin with a blank, ":" or "<" or end with a blank.
std::string ldifLine(std::string_view name, std::string_view value);

}  // namespace kes::directory

// WMI object paths: "\\SERVER\root\cimv2:Class.Key=\"v\",N=3", "Class='v'", "Class=@", "Class". Parsed
// strictly (a malformed path is WBEM_E_INVALID_OBJECT_PATH, never a guess) and written back with the
// keys in name order, texts in double quotes with their backslashes and quotes escaped. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/value.h"

namespace kes::wmi {

struct KeyBinding {
  std::u16string name;  // empty in "Class='v'"
  CimValue value;       // a string, sint64/uint64 or boolean as written
};

struct ObjectPath {
  std::u16string server;     // "" when the path names none
  std::u16string nameSpace;  // "" for a path relative to its namespace
  std::u16string className;
  bool singleton = false;  // "Class=@"
  std::vector<KeyBinding> keys;

  // Names the class itself (no keys, not a singleton).
  bool isClass() const { return keys.empty() && !singleton; }
};

// The namespace part and the object part of a path, split at the first colon outside double quotes;
// false when there is no namespace part.
bool splitPath(std::u16string_view path, std::u16string& nameSpace, std::u16string& object);

HRESULT parseObjectPath(std::u16string_view text, ObjectPath& out);

// A key value as a path writes it: texts quoted and escaped, numbers as they are, TRUE or FALSE.
std::u16string pathValue(const CimValue& value);
// "Class.A=1,B=\"x\"" of keys already in order, "Class=@" for a singleton.
std::u16string relativePath(std::u16string_view className, const std::vector<std::pair<std::u16string, CimValue>>& keys);

}  // namespace kes::wmi

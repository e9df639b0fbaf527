// The WMI classes every machine of the network shares: a base compiled in for the classes the system
// reads, and the network root's wmi/schema/*.json (a class there replaces the base class of its name).
// Each class has properties (CIM type, array flag, key, read and write flags, units, caption,
// description) and methods (static flag, input and output parameters, the texts of return codes).
// Schemas are immutable once loaded; Schema::network() caches them per network root and is thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/wmi/value.h"

namespace kes::wmi {

struct PropertyDef {
  std::u16string name;
  CimType type = CIM_STRING;
  bool array = false;
  bool key = false;
  bool read = true;
  bool write = false;
  std::u16string units;
  std::u16string caption;
  std::u16string description;
};

struct ParameterDef {
  std::u16string name;
  CimType type = CIM_STRING;
  bool array = false;
  bool required = false;
  std::u16string caption;
  std::u16string description;
  CimValue defaultValue;  // null when none
};

struct MethodDef {
  std::u16string name;
  bool isStatic = false;
  std::u16string description;
  std::vector<ParameterDef> in;
  std::vector<ParameterDef> out;  // ReturnValue (uint32) first when the file names none
  std::map<std::int64_t, std::u16string> returnTexts;

  const ParameterDef* input(std::u16string_view name) const;  // without case
};

struct ClassDef {
  std::u16string nameSpace;  // "root\cimv2"
  std::u16string name;
  std::u16string description;
  std::vector<PropertyDef> properties;
  std::vector<MethodDef> methods;

  // Without case; nullptr when absent.
  const PropertyDef* property(std::u16string_view name) const;
  const MethodDef* method(std::u16string_view name) const;
  // Key properties in name order (the order of an object path's keys).
  std::vector<const PropertyDef*> keys() const;

  // Makes the index property() finds names by, once the properties are read: every instance read looks
  // its values up by name. Properties changed after it are looked through one by one again.
  void indexProperties();
  std::unordered_multimap<std::size_t, std::size_t> propertyIndex;  // hashNoCase(name) -> position
};

// Why a schema file was refused: ERROR_FILE_CORRUPT, the file, the line and the field at fault.
struct SchemaError {
  DWORD code = ERROR_SUCCESS;
  std::u16string file;
  std::size_t line = 0;
  std::u16string field;
  std::u16string message;
};

class Schema {
 public:
  // The base classes and those of <network root>/wmi/schema/*.json (read again when the files change).
  // ERROR_FILE_CORRUPT, explained in `error`, for a malformed file.
  static DWORD network(std::shared_ptr<const Schema>& out, SchemaError* error = nullptr);
  // The base classes alone.
  static std::shared_ptr<const Schema> base();

  // Adds the classes of one schema file, replacing earlier classes of the same namespace and name; a class
  // named twice in the file, an unknown field or a bad value gives ERROR_FILE_CORRUPT and adds nothing.
  DWORD addFile(std::string_view json, std::u16string_view file, SchemaError* error = nullptr);

  // Without case; nullptr when absent.
  const ClassDef* find(std::u16string_view nameSpace, std::u16string_view className) const;
  std::shared_ptr<const ClassDef> shared(std::u16string_view nameSpace, std::u16string_view className) const;
  // A namespace is known when it holds a class or lies above one ("root" above "root\cimv2").
  bool hasNamespace(std::u16string_view nameSpace) const;
  std::vector<std::shared_ptr<const ClassDef>> classes() const;

 private:
  void index();

  std::vector<std::shared_ptr<const ClassDef>> classes_;
  // Every request resolves its classes: they are found by the hash of their names, not looked through.
  std::unordered_multimap<std::size_t, std::size_t> byName_;  // hashNoCase(name) -> position in classes_
  std::unordered_multimap<std::size_t, std::u16string> namespaces_;  // those holding or above a class
};

}  // namespace kes::wmi

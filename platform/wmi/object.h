// One WMI object: an instance of a class or the class itself, with its properties in schema order and
// the system properties (__CLASS, __GENUS, __RELPATH, __PATH, __NAMESPACE, __SERVER, __PROPERTY_COUNT)
// computed from them. A plain value sharing its immutable class definition; thread-compatible.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wmi/schema.h"
#include "platform/wmi/value.h"

namespace kes::wmi {

// Named values, as providers hand them over and methods take and give them.
using PropertyValues = std::vector<std::pair<std::u16string, CimValue>>;

// The type of a system property; nothing for another name.
std::optional<CimType> systemPropertyType(std::u16string_view name);

class WmiObject {
 public:
  WmiObject() = default;
  // Every property null.
  WmiObject(std::shared_ptr<const ClassDef> cls, std::u16string server, bool isClass);

  explicit operator bool() const { return cls_ != nullptr; }
  const ClassDef& classDef() const { return *cls_; }
  const std::shared_ptr<const ClassDef>& sharedClass() const { return cls_; }
  bool isClass() const { return isClass_; }
  const std::u16string& server() const { return server_; }
  // The declared properties' values, in schema order.
  const std::vector<CimValue>& values() const { return values_; }

  // A property or a system property, without case; WBEM_E_NOT_FOUND for another name.
  HRESULT get(std::u16string_view name, CimValue& out) const;
  // A declared property's value where the object holds it, without a copy; nullptr for any other name.
  const CimValue* find(std::u16string_view name) const;
  // The value, or null when there is no such property.
  CimValue value(std::u16string_view name) const;
  // Sets a declared property, converted to its type (WBEM_E_TYPE_MISMATCH when it does not convert,
  // WBEM_E_NOT_FOUND for another name).
  HRESULT set(std::u16string_view name, const CimValue& value);
  // Sets the index-th declared property to a value already of its type, as a reader of stored rows has it.
  void setAt(std::size_t index, CimValue value) { values_.at(index) = std::move(value); }

  // The keys in path order, and the paths: "Class.Key=\"v\"" and "\\SERVER\root\cimv2:Class.Key=\"v\"".
  std::vector<std::pair<std::u16string, CimValue>> keys() const;
  std::u16string relPath() const;
  std::u16string path() const;

 private:
  std::shared_ptr<const ClassDef> cls_;
  std::u16string server_;
  bool isClass_ = false;
  std::vector<CimValue> values_;
};

}  // namespace kes::wmi

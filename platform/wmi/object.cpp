#include "platform/wmi/object.h"

#include "platform/text/utf.h"
#include "platform/wmi/path.h"

namespace kes::wmi {
namespace {

struct SystemProperty {
  std::u16string_view name;
  CimType type;
};

constexpr SystemProperty kSystemProperties[] = {
    {u"__CLASS", CIM_STRING},     {u"__GENUS", CIM_SINT32},     {u"__RELPATH", CIM_STRING},
    {u"__PATH", CIM_STRING},      {u"__NAMESPACE", CIM_STRING}, {u"__SERVER", CIM_STRING},
    {u"__PROPERTY_COUNT", CIM_SINT32},
};

}  // namespace

std::optional<CimType> systemPropertyType(std::u16string_view name) {
  for (const auto& p : kSystemProperties)
    if (text::equalsNoCase(p.name, name)) return p.type;
  return std::nullopt;
}

WmiObject::WmiObject(std::shared_ptr<const ClassDef> cls, std::u16string server, bool isClass)
    : cls_(std::move(cls)), server_(std::move(server)), isClass_(isClass) {
  values_.reserve(cls_->properties.size());
  for (const auto& p : cls_->properties) values_.push_back(CimValue::null(p.type, p.array));
}

HRESULT WmiObject::get(std::u16string_view name, CimValue& out) const {
  out = CimValue{};
  if (!cls_) return WBEM_E_NOT_FOUND;
  if (const PropertyDef* p = cls_->property(name)) {
    out = values_[static_cast<std::size_t>(p - cls_->properties.data())];
    return WBEM_S_NO_ERROR;
  }
  if (text::equalsNoCase(name, u"__CLASS")) out = CimValue::string(cls_->name);
  else if (text::equalsNoCase(name, u"__GENUS")) out = CimValue::sint(isClass_ ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE);
  else if (text::equalsNoCase(name, u"__RELPATH")) out = CimValue::string(relPath());
  else if (text::equalsNoCase(name, u"__PATH")) out = CimValue::string(path());
  else if (text::equalsNoCase(name, u"__NAMESPACE")) out = CimValue::string(cls_->nameSpace);
  else if (text::equalsNoCase(name, u"__SERVER")) out = CimValue::string(server_);
  else if (text::equalsNoCase(name, u"__PROPERTY_COUNT"))
    out = CimValue::sint(static_cast<std::int64_t>(cls_->properties.size()));
  else return WBEM_E_NOT_FOUND;
  return WBEM_S_NO_ERROR;
}

CimValue WmiObject::value(std::u16string_view name) const {
  CimValue out;
  get(name, out);
  return out;
}

const CimValue* WmiObject::find(std::u16string_view name) const {
  if (!cls_) return nullptr;
  const PropertyDef* p = cls_->property(name);
  return p ? &values_[static_cast<std::size_t>(p - cls_->properties.data())] : nullptr;
}

HRESULT WmiObject::set(std::u16string_view name, const CimValue& value) {
  if (!cls_) return WBEM_E_NOT_FOUND;
  const PropertyDef* p = cls_->property(name);
  if (!p) return WBEM_E_NOT_FOUND;
  CimValue converted;
  if (const HRESULT hr = coerce(value, p->type, p->array, converted); FAILED(hr)) return hr;
  values_[static_cast<std::size_t>(p - cls_->properties.data())] = std::move(converted);
  return WBEM_S_NO_ERROR;
}

std::vector<std::pair<std::u16string, CimValue>> WmiObject::keys() const {
  std::vector<std::pair<std::u16string, CimValue>> out;
  if (!cls_) return out;
  for (const PropertyDef* key : cls_->keys()) out.emplace_back(key->name, value(key->name));
  return out;
}

std::u16string WmiObject::relPath() const {
  if (!cls_) return {};
  if (isClass_) return cls_->name;
  return relativePath(cls_->name, keys());
}

std::u16string WmiObject::path() const {
  if (!cls_) return {};
  return u"\\\\" + server_ + u"\\" + cls_->nameSpace + u":" + relPath();
}

}  // namespace kes::wmi

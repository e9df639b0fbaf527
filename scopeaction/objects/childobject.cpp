#include "scopeaction/objects/childobject.h"

#include "core/textutil.h"
#include "platform/text/qstring.h"
#include "records/recordkeys.h"

namespace SA_ChildRead {

bool Present(const CoreObjects::ODataObject& record, const char* key) {
  return key && record.GetPropertyType(key) != 0;
}

QString Text(const CoreObjects::ODataObject& record, const char* key) {
  return kes::text::toQString(Services::KCoS::Operator::ReadTextW(record, key));
}

std::int32_t Number(const CoreObjects::ODataObject& record, const char* key) {
  std::int32_t value = 0;
  std::uint64_t size = sizeof(value);
  if (!record.GetProperty(key, &value, size)) return 0;
  return value;
}

std::int64_t Number64(const CoreObjects::ODataObject& record, const char* key) {
  std::int64_t value = 0;
  std::uint64_t size = sizeof(value);
  if (!record.GetProperty(key, &value, size)) return 0;
  return value;
}

bool Flag(const CoreObjects::ODataObject& record, const char* key) { return Number(record, key) != 0; }

float Float(const CoreObjects::ODataObject& record, const char* key) {
  float value = 0.0f;
  std::uint64_t size = sizeof(value);
  if (!record.GetProperty(key, &value, size)) return 0.0f;
  return value;
}

void Store(const SA_CHILD_FIELD& field, const CoreObjects::ODataObject& record, SAO_MEMBER* member) {
  switch (field.kind) {
    case SFK_TEXT:
      member->SetValue(Services::KCoS::Operator::ReadTextW(record, field.key).c_str());
      break;
    case SFK_NUMBER:
      member->SetValue(static_cast<long>(Number(record, field.key)));
      break;
    case SFK_UNUMBER64: {
      const std::u16string text =
          CoreObjects::FormatWString(u"%llu", static_cast<unsigned long long>(Number64(record, field.key)));
      member->SetValue(text.c_str());
      break;
    }
    case SFK_BOOL:
      member->SetValue(Flag(record, field.key) ? 1 : 0);
      break;
    case SFK_FLOAT:
      member->SetValue(Float(record, field.key));
      break;
    case SFK_TIME:
      member->SetValue(static_cast<long long>(Number64(record, field.key)));
      break;
    case SFK_ENUM: {
      const std::int32_t code = Number(record, field.key);
      const char16_t* name = code >= 0 && static_cast<std::size_t>(code) < field.names.size() ? field.names[code] : u"";
      member->SetValue(name ? name : u"");
      break;
    }
  }
}

}  // namespace SA_ChildRead

HRESULT SA_ChildObjectBase::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  // A member the class does not declare is no empty value: a condition would compare it.
  const int row = member->type == SMT_ATTRIBUTE ? getObjectMemberIndex(member) : -1;
  if (row < 0 || !m_pObjectDef || row >= m_pObjectDef->attributeCount) return SA_E_UNKNOWN_MEMBER;
  ReadAttribute(row, member);
  member->SetObjectStatus(getQueryResultCode());
  return S_OK;
}

HRESULT SA_ChildObjectBase::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  if (!m_pObjectDef) return SA_E_UNKNOWN_MEMBER;
  const int row = member && member->type == SMT_METHOD ? getObjectMemberIndex(member) : -1;
  if (row < 0 || row >= m_pObjectDef->methodCount) return SA_E_UNKNOWN_MEMBER;
  return RunMethod(row, member);
}

void SA_ChildObjectBase::StoreField(int row, const CoreObjects::ODataObject& record, SAO_MEMBER* member) const {
  const std::span<const SA_CHILD_FIELD> fields = Fields();
  if (row >= 0 && static_cast<std::size_t>(row) < fields.size()) SA_ChildRead::Store(fields[row], record, member);
}

#include "scopeaction/model/dynavalue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <set>

#include "core/textutil.h"
#include "core/timestamp.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/varianthelper.h"
#include "outside/kesdog/kesdog.h"
#include "scopeaction/model/itemlist.h"
#include "scopeaction/model/member.h"
#include "scopeaction/model/numbertext.h"
#include "scopeaction/model/valuetext.h"

using kes::scopeaction::FormatFixed6;
using kes::scopeaction::MakeTextVariant;
using kes::scopeaction::Q;
using kes::scopeaction::W;

namespace {

constexpr HRESULT kMemberNotQueried = static_cast<HRESULT>(0x8007208Fu);

// Dynamic values hold members that may hold dynamic values: a file cannot nest them deeper than this.
constexpr int kMaxNesting = 16;
thread_local int loadNesting = 0;

// One level deeper while a value's members load, however the load ends: a pooled thread's next load
// starts at the top.
class NestedLoad {
 public:
  NestedLoad() { ++loadNesting; }
  ~NestedLoad() { --loadNesting; }
  NestedLoad(const NestedLoad&) = delete;
  NestedLoad& operator=(const NestedLoad&) = delete;
};

// The number in a key's last "(...)", or -1 when it has none.
std::int64_t KeyNumber(const QString& key) {
  const qsizetype open = key.lastIndexOf(u'(');
  const qsizetype close = key.lastIndexOf(u')');
  if (open < 0 || close <= open + 1) return -1;
  std::int64_t number = 0;
  for (qsizetype i = open + 1; i < close; ++i) {
    if (!key[i].isDigit() || key[i].unicode() > u'9') return -1;
    number = number * 10 + (key[i].unicode() - u'0');
    if (number > 0xFFFFFFFFLL) return -1;
  }
  return number;
}

// Moves value into *out, replacing what it held.
void Store(VARIANT* out, CComVariant& value) {
  VariantClear(out);
  *out = value;
  VariantInit(&value);
}

// The number in plain decimal digits, as few as read back to it: the evaluator reads no exponent. Empty
// for infinity and NaN.
template <typename Number>
QString PlainDecimal(Number value) {
  if (!std::isfinite(value)) return QString();
  // 309 integer digits, or a point and 324 decimals, and a sign.
  char buffer[340];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return QString();
  return QString::fromLatin1(buffer, end - buffer);
}

// What a member puts into an expression that is evaluated; empty when it has no value to give, for an
// empty value must not stand for 0.
QString Operand(const SAO_MEMBER& member) {
  if (!member.IsValueInitialized()) return QString();
  if (member.IsTypeDateTime()) {
    const KESTIMESTAMP stamp = member.GetValueDateTime();
    if (!stamp.IsValid()) return QString();
    return FormatFixed6(stamp.IsInterval() ? stamp.GetOleTimeSpan() : stamp.GetOleDateTime());
  }
  if (member.value.vt == VT_R8) return PlainDecimal(member.value.dblVal);
  if (member.value.vt == VT_R4) return PlainDecimal(member.value.fltVal);
  return member.GetValueAsString();
}

// Where each part of a split text starts; the last entry is the text's length.
std::vector<qsizetype> PartStarts(const QStringList& parts) {
  std::vector<qsizetype> starts{0};
  for (const QString& part : parts) starts.push_back(starts.back() + part.size());
  return starts;
}

}  // namespace

SAO_DYNA_VALUE::SAO_DYNA_VALUE() = default;

SAO_DYNA_VALUE::SAO_DYNA_VALUE(const SAO_DYNA_VALUE& other) { CopyFrom(other); }

SAO_DYNA_VALUE& SAO_DYNA_VALUE::operator=(const SAO_DYNA_VALUE& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

SAO_DYNA_VALUE::~SAO_DYNA_VALUE() = default;

void SAO_DYNA_VALUE::Reset() {
  definition_.clear();
  keys_.clear();
  members_.clear();
  counter_ = 0;
  unreadXml_.clear();
}

void SAO_DYNA_VALUE::CopyFrom(const SAO_DYNA_VALUE& other) {
  if (this == &other) return;
  if (IsDefined() || other.IsDefined() || IsUnreadable()) Reset();
  unreadXml_ = other.unreadXml_;
  if (!other.IsDefined()) return;
  definition_ = other.definition_;
  counter_ = other.counter_;
  for (const auto& [key, member] : other.keys_) {
    members_.push_back(*member);
    keys_[key] = &members_.back();
  }
}

// --- parts -----------------------------------------------------------------------------------

int SAO_DYNA_VALUE::ParseParts(QStringList* parts) const {
  QStringList found;
  qsizetype at = 0;
  for (;;) {
    const qsizetype open = definition_.indexOf(u'{', at);
    if (open < 0) break;
    if (open > at) found.append(definition_.mid(at, open - at));
    at = open;
    const qsizetype close = definition_.indexOf(u'}', open);
    if (close < 0) break;
    found.append(definition_.mid(open, close - open + 1));
    at = close + 1;
  }
  if (at < definition_.size()) found.append(definition_.mid(at));
  const int count = static_cast<int>(found.size());
  if (parts) *parts = std::move(found);
  return count;
}

bool SAO_DYNA_VALUE::IsPartMemberKey(const char16_t* text) const {
  const QStringView part(text ? text : u"");
  return part.size() > 5 && part.front() == u'{' && part.back() == u'}';
}

bool SAO_DYNA_VALUE::IsPartMemberKey(int position) const { return IsPartMemberKey(W(GetPartAtPos(position))); }

QString SAO_DYNA_VALUE::GetPartAtPos(int position) const {
  QStringList parts;
  ParseParts(&parts);
  const std::vector<qsizetype> starts = PartStarts(parts);
  for (qsizetype i = 0; i < parts.size(); ++i)
    if (position >= starts[i] && position < starts[i + 1]) return parts[i];
  return QString();
}

int SAO_DYNA_VALUE::GetPartIndex(int position, int start) const {
  QStringList parts;
  ParseParts(&parts);
  const std::vector<qsizetype> starts = PartStarts(parts);
  for (qsizetype i = 0; i < parts.size(); ++i)
    if (position >= starts[i] && position <= starts[i + 1]) return static_cast<int>(start ? starts[i] : starts[i + 1]);
  return start ? 0 : static_cast<int>(definition_.size()) - 1;
}

// --- editing ---------------------------------------------------------------------------------

QString SAO_DYNA_VALUE::CreateMemberKeyStr(const SAO_MEMBER& member) {
  const int fields = CoreObjects::CountDottedFields(member.locator);
  const QString number = QString::number(counter_++);
  if (fields < 2) return u'{' + member.locator + u'(' + number + QStringLiteral(")}");
  const QString dot = QStringLiteral(".");
  return u'{' + CoreObjects::GetDelimitedField(member.locator, dot, fields - 1) + u':' +
         CoreObjects::GetDelimitedField(member.locator, dot, fields) + u'(' + number + QStringLiteral(")}");
}

const SAO_MEMBER* SAO_DYNA_VALUE::FindSAOMemberByKeyStr(const QString& key, const SAO_MEMBER_LIST& members) const {
  const auto mapped = keys_.find(key);
  if (mapped == keys_.end()) return nullptr;
  for (const SAO_MEMBER& member : members)
    if (member.locator == mapped->second->locator) return &member;
  return nullptr;
}

void SAO_DYNA_VALUE::RemoveKey(const QString& key) {
  const auto mapped = keys_.find(key);
  if (mapped == keys_.end()) return;
  const SAO_MEMBER* member = mapped->second;
  keys_.erase(mapped);
  members_.remove_if([member](const SAO_MEMBER& entry) { return &entry == member; });
}

QString SAO_DYNA_VALUE::AddSAOMember(const SAO_MEMBER* member, LONG* position) {
  if (!member) return definition_;
  unreadXml_.clear();
  members_.push_back(*member);
  const QString key = CreateMemberKeyStr(members_.back());
  // A key made again (the counter wrapped) takes over: the member it named would be orphaned.
  RemoveKey(key);
  keys_[key] = &members_.back();
  const qsizetype at = position ? std::clamp<qsizetype>(*position, 0, definition_.size()) : definition_.size();
  definition_.insert(at, key);
  if (position) *position = static_cast<LONG>(at + key.size());
  return definition_;
}

void SAO_DYNA_VALUE::DelSAOMember(const char16_t* key) {
  if (!IsPartMemberKey(key)) return;
  const QString text = Q(key);
  if (!keys_.contains(text)) return;
  RemoveKey(text);
  const qsizetype at = definition_.indexOf(text);
  if (at >= 0) definition_.remove(at, text.size());
}

int SAO_DYNA_VALUE::DelSAOMember(int position) {
  const QString part = GetPartAtPos(position);
  if (!IsPartMemberKey(W(part))) return 0;
  DelSAOMember(W(part));
  return 1;
}

int SAO_DYNA_VALUE::GetSAOMember(const char16_t* key, SAO_MEMBER* member) const {
  const auto mapped = keys_.find(Q(key ? key : u""));
  if (mapped == keys_.end()) return 0;
  if (member) *member = *mapped->second;
  return 1;
}

bool SAO_DYNA_VALUE::KeysMapped(std::set<QString>* present) const {
  QStringList parts;
  ParseParts(&parts);
  for (const QString& part : parts) {
    if (!IsPartMemberKey(W(part))) continue;
    if (!keys_.contains(part)) return false;
    if (present) present->insert(part);
  }
  return true;
}

int SAO_DYNA_VALUE::UpdateDefString(const char16_t* text) {
  unreadXml_.clear();
  definition_ = Q(text ? text : u"");
  std::set<QString> present;
  if (!KeysMapped(&present)) {
    Reset();
    return 0;
  }
  std::vector<QString> gone;
  for (const auto& [key, member] : keys_)
    if (!present.contains(key)) gone.push_back(key);
  for (const QString& key : gone) RemoveKey(key);
  return 1;
}

// --- compiling -------------------------------------------------------------------------------

bool SAO_DYNA_VALUE::IsDynaCompatible(const SAO_MEMBER* member, SAO_DATATYPE target) {
  if (!member || member->bIsArray || member->propType == SDT_NONE || member->propType == SDT_OBJECT) return false;
  const SAO_DATATYPE type = member->propType;
  if (type == target) return true;
  const bool number = type >= SDT_BYTE && type <= SDT_DOUBLE;
  switch (target) {
    case SDT_BYTE: return type == SDT_BOOLEAN;
    case SDT_INT32:
    case SDT_INT64:
    case SDT_UINT32:
    case SDT_UINT64:
    case SDT_FLOAT:
    case SDT_DOUBLE:
    case SDT_BOOLEAN: return number;
    case SDT_TEXT: return true;
    case SDT_DATETIME:
    case SDT_TIMESPAN: return type == SDT_DATETIME || type == SDT_TIMESPAN;
    default: return false;
  }
}

HRESULT SAO_DYNA_VALUE::CompileFinalValue(const SAO_MEMBER_LIST& members, SAO_DATATYPE target, VARIANT* value) const {
  if (static_cast<std::uint32_t>(target) & VT_ARRAY) return E_INVALIDARG;
  if (!value) return E_POINTER;
  const bool evaluated = target >= SDT_BYTE && target <= SDT_TIMESPAN && target != SDT_TEXT;
  QStringList parts;
  ParseParts(&parts);
  QString expression;
  bool unvalued = false;
  for (const QString& part : parts) {
    if (!IsPartMemberKey(W(part))) {
      expression += part;
      continue;
    }
    const SAO_MEMBER* member = FindSAOMemberByKeyStr(part, members);
    if (!member) return kMemberNotQueried;
    if (evaluated) {
      const QString operand = Operand(*member);
      unvalued = unvalued || operand.isEmpty();
      expression += operand;
      continue;
    }
    unvalued = unvalued || !member->IsValueInitialized();
    if (member->IsTypeDateTime()) {
      QString shown = member->GetValueAsString();
      if (member->sdaType == SDA_CURRENT_DATETIME_UNC && !shown.isEmpty()) shown = Uxfiles::NormalizeNameForFile(shown);
      expression += shown;
    } else {
      expression += member->GetValueAsString();
    }
  }

  if (!evaluated && target != SDT_TEXT) return S_OK;
  // A member without a value makes neither a number (it is no 0) nor a text: the text left would begin,
  // end or contain whatever a condition compares it with.
  if (unvalued) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (target == SDT_TEXT) {
    CComVariant text = MakeTextVariant(expression);
    Store(value, text);
    return S_OK;
  }
  double number = 0;
  const DWORD failure = CompileStringOpValue(W(expression), &number, 0);
  if (failure) return HRESULT_FROM_WIN32(failure);
  switch (target) {
    case SDT_BOOLEAN: {
      CComVariant flag;
      flag.vt = VT_I4;
      flag.lVal = number != 0 ? 1 : 0;
      Store(value, flag);
      return S_OK;
    }
    case SDT_DATETIME:
    case SDT_TIMESPAN: {
      KESTIMESTAMP stamp;
      if (target == SDT_DATETIME)
        stamp.SetOleDateTime(number);
      else
        stamp.SetOleTimeSpan(number);
      CComVariant text = MakeTextVariant(Q(stamp.GetString()));
      Store(value, text);
      return S_OK;
    }
    default: {
      CComVariant result;
      result.vt = VT_R8;
      result.dblVal = number;
      const HRESULT hr = CVariantHelper::ChangeType(&result, &result, SAO_DATATYPE_BASE::getPropertyVartype(target, 0));
      if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
      if (SUCCEEDED(hr)) Store(value, result);
      return hr;
    }
  }
}

// --- the definition block --------------------------------------------------------------------

DWORD SAO_DYNA_VALUE::SaveData(KesDOG* document, LONG element) const {
  if (document && IsUnreadable()) {
    document->CloseHandle(kes::scopeaction::InsertElementText(document, element, unreadXml_, u"DynaValueDef"));
    return 0;
  }
  if (!document || !IsDefined()) return 0;
  const LONG definition = document->InsertObject(u"DynaValueDef", element);
  if (!definition) return 0;
  document->AddProperty(definition, u"displayStr", W(definition_));
  for (const auto& [key, member] : keys_) {
    const LONG entry = document->InsertObject(u"dynaMember", definition);
    if (!entry) continue;
    document->AddProperty(entry, u"keyString", W(key));
    member->SaveReportMember(document, entry);
    document->CloseHandle(entry);
  }
  document->CloseHandle(definition);
  return 0;
}

DWORD SAO_DYNA_VALUE::LoadData(KesDOG* document, LONG element) {
  Reset();
  LONG definition = 0;
  if (!document || !document->GetObjectW(&definition, u"DynaValueDef", element, 0)) return 0;
  QString text;
  document->GetProperty(definition, u"displayStr", &text);
  std::vector<LONG> entries;
  if (!text.isEmpty() && loadNesting < kMaxNesting) document->GetObjects(&entries, u"dynaMember", definition, 0);

  bool valid = !text.isEmpty() && loadNesting < kMaxNesting;
  std::int64_t highest = -1;
  {
    const NestedLoad nested;
    for (LONG entry : entries) {
      QString key;
      // A key given twice would leave one of its members unused, whichever the text meant.
      if (!document->GetProperty(entry, u"keyString", &key) || key.isEmpty() || keys_.contains(key)) {
        valid = false;
        break;
      }
      members_.emplace_back();
      members_.back().LoadReportMember(document, entry, 0);
      keys_[key] = &members_.back();
      highest = std::max(highest, KeyNumber(key));
    }
  }
  document->CloseHandles(entries);
  definition_ = text;
  // A key without its member would be computed from nothing, or make the value look as if it needed none.
  valid = valid && KeysMapped(nullptr);

  if (!valid) {
    Reset();
    unreadXml_ = document->GetXMLstring(definition, 0);
    document->CloseHandle(definition);
    return 0;
  }
  document->CloseHandle(definition);
  // New keys go above the loaded ones, so a new member never takes a loaded member's key.
  counter_ = static_cast<std::uint32_t>(highest + 1);
  return 0;
}

#include "outside/kesbase/wmi/wmi.h"

#include <algorithm>
#include <optional>

#include "collectors/wmiconnection.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/widetext.h"
#include "outside/kesbase/wmi/wmitext.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/power/power.h"
#include "platform/win32/sysinfo.h"
#include "platform/text/utf.h"

using kes::text::equalsNoCase;
using kesbase::ToQString;
using kesbase::ToWide;
namespace wmi = kes::wmi;

namespace {

// A computer the network does not have, or one that is off or not reached.
constexpr HRESULT kTargetNotReached = static_cast<HRESULT>(0x80070035u);

// In the order WMI lists them.
constexpr std::u16string_view kSystemProperties[] = {u"__CLASS",     u"__GENUS",  u"__RELPATH",        u"__PATH",
                                                     u"__NAMESPACE", u"__SERVER", u"__PROPERTY_COUNT"};

constexpr std::u16string_view kReturnValue = u"ReturnValue";

HRESULT FromWin32(DWORD code) { return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(code); }

// The realm a computer's calls run in, as the computer object describes it.
KesCredentials::KESCRED_REALM RealmOf(const kes::machine::Machine& machine) {
  KesCredentials::KESCRED_REALM realm;
  realm.csComputer = ToQString(machine.name());
  kes::machine::IdentityRecord record;
  if (kes::machine::ComputerIdentity(machine).read(record) == ERROR_SUCCESS) {
    realm.csDomain = ToQString(record.domainName);
    if (record.joinStatus == NetSetupDomainName) realm.csDnsDomain = ToQString(record.dnsDomainName);
  }
  return realm;
}

// "\\SERVER\namespace" or "namespace" into its parts ("/" also separates).
bool SplitNamespacePath(const QString& path, QString& server, QString& nameSpace) {
  QString p = path.trimmed();
  p.replace(QLatin1Char('/'), QLatin1Char('\\'));
  server.clear();
  if (p.startsWith(QLatin1String("\\\\"))) {
    const qsizetype slash = p.indexOf(QLatin1Char('\\'), 2);
    if (slash <= 2) return false;
    server = p.mid(2, slash - 2);
    p = p.mid(slash + 1);
  }
  while (p.endsWith(QLatin1Char('\\'))) p.chop(1);
  nameSpace = p;
  return !nameSpace.isEmpty();
}

}  // namespace

// --- properties -----------------------------------------------------------------------------------

QString CWMI_Property::getName() const { return ToQString(name_); }
QString CWMI_Property::getCaption() const { return ToQString(caption_.empty() ? name_ : caption_); }
QString CWMI_Property::getDescription() const { return ToQString(description_); }
QString CWMI_Property::getUnits() const { return ToQString(units_); }

std::uint16_t CWMI_Property::getType() const {
  return static_cast<std::uint16_t>(type_ | (array_ ? CIM_FLAG_ARRAY : 0));
}

HRESULT CWMI_Property::GetValue(VARIANT* out) const {
  if (!out) return E_POINTER;
  VariantClear(out);
  return kes::collectors::CimToVariant(value_, *out);
}

HRESULT CWMI_Property::SetValue(const VARIANT* value) {
  if (!value) return E_POINTER;
  wmi::CimValue typed;
  if (FAILED(kes::collectors::VariantToCim(*value, type_, array_, typed))) return WBEM_E_TYPE_MISMATCH;
  value_ = std::move(typed);
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Property::GetValueAsString(QString& out) const {
  out.clear();
  if (value_.isNull()) return WBEM_S_FALSE;
  if (value_.isArray()) return WBEM_E_TYPE_MISMATCH;
  out = ToQString(value_.text());
  return WBEM_S_NO_ERROR;
}

// --- methods --------------------------------------------------------------------------------------

QString CWMI_Method::getName() const { return ToQString(name_); }
QString CWMI_Method::getDisplayName() const { return kes::kesbasewmi::Words(ToQString(name_)); }
QString CWMI_Method::getDescription() const { return ToQString(description_); }

const CWMI_Property* CWMI_Method::GetReturnCode() const {
  for (const CWMI_Property& p : out_)
    if (equalsNoCase(p.name_, kReturnValue)) return &p;
  return nullptr;
}

QString CWMI_Method::GetReturnCodeText(std::int64_t code) const {
  const auto found = returnTexts_.find(code);
  if (found != returnTexts_.end()) return ToQString(found->second);
  return QStringLiteral("The method returned %1.").arg(code);
}

// --- base -----------------------------------------------------------------------------------------

struct CWMI_Base::TargetScope {
  std::optional<kes::accounts::ScopedImpersonation> as;
};

namespace {

// The computer is on and its realm's effective account logs on: the token calls run with.
HRESULT LogonTarget(const kes::machine::Machine& machine, kes::accounts::TokenPtr& token) {
  bool on = false;
  if (kes::power::Power(machine).answers(on) != ERROR_SUCCESS || !on) return kTargetNotReached;
  return KesCredentials::CKesAlternateCredentials::LogonForRealm(RealmOf(machine), token);
}

}  // namespace

QString CWMI_Base::getComputer() const { return service_ ? ToQString(service_.machine().name()) : QString(); }
QString CWMI_Base::getNamespace() const { return service_ ? ToQString(service_.nameSpace()) : QString(); }

HRESULT CWMI_Base::Connect(const QString& server, const QString& nameSpace, TargetScope& scope) {
  service_ = {};
  if (nameSpace.isEmpty()) return WBEM_E_INVALID_NAMESPACE;
  const std::u16string name = server == QLatin1String(".") ? std::u16string() : ToWide(server);
  kes::machine::Machine machine;
  if (const DWORD err = kes::machine::Machine::open(name, machine))
    return err == ERROR_BAD_NETPATH ? kTargetNotReached : FromWin32(err);
  kes::accounts::TokenPtr token;
  if (const HRESULT hr = LogonTarget(machine, token); FAILED(hr)) return hr;
  // Connecting makes the computer's stores ready on first use: the computer's own housekeeping, done
  // before the calls take the effective account.
  wmi::WmiService service;
  if (const HRESULT hr = wmi::WmiService::connect(machine, ToWide(nameSpace), service); FAILED(hr))
    return hr;
  scope.as.emplace(token);
  service_ = std::move(service);
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Base::Enter(TargetScope& scope) const {
  if (!service_) return E_HANDLE;
  kes::accounts::TokenPtr token;
  if (const HRESULT hr = LogonTarget(service_.machine(), token); FAILED(hr)) return hr;
  scope.as.emplace(token);
  return S_OK;
}

// --- namespaces -----------------------------------------------------------------------------------

HRESULT CWMI_Namespace::Bind(const QString& path) {
  service_ = {};
  QString server, nameSpace;
  if (!SplitNamespacePath(path, server, nameSpace)) return WBEM_E_INVALID_NAMESPACE;
  TargetScope scope;
  return Connect(server, nameSpace, scope);
}

HRESULT CWMI_Namespace::testOpenRootnamespace() {
  CWMI_Namespace root;
  return root.Bind(QStringLiteral("root"));
}

HRESULT CWMI_Namespace::ExecuteQuery(const QString& query, ULONG* count, ULONG limit, CWMI_ClassList& out) const {
  out.clear();
  if (count) *count = 0;
  TargetScope scope;
  if (const HRESULT hr = Enter(scope); FAILED(hr)) return hr;
  std::vector<wmi::WmiObject> objects;
  if (const HRESULT hr = service_.execQuery(ToWide(query), limit, objects); FAILED(hr)) return hr;
  for (auto& object : objects) {
    auto item = std::make_unique<CWMI_Class>();
    item->Hold(service_, std::move(object));
    out.push_back(std::move(item));
  }
  if (count) *count = static_cast<ULONG>(out.size());
  return WBEM_S_NO_ERROR;
}

// --- classes and instances ------------------------------------------------------------------------

void CWMI_Class::Hold(const wmi::WmiService& service, wmi::WmiObject object) {
  service_ = service;
  stored_ = object;
  object_ = std::move(object);
  staged_.clear();
}

void CWMI_Class::Reset(int keepSettings) {
  service_ = {};
  object_ = {};
  stored_ = {};
  staged_.clear();
  if (!keepSettings) m_AutoRefresh = 0;
}

HRESULT CWMI_Class::Bind(const QString& path, int) {
  Reset(1);
  wmi::ObjectPath parsed;
  if (const HRESULT hr = kes::kesbasewmi::ParseCheckedPath(ToWide(path.trimmed()), parsed); FAILED(hr)) return hr;
  const QString nameSpace = ToQString(parsed.nameSpace.empty() ? kes::kesbasewmi::kDefaultNamespace : parsed.nameSpace);
  TargetScope scope;
  if (const HRESULT hr = Connect(ToQString(parsed.server), nameSpace, scope); FAILED(hr)) return hr;
  wmi::WmiObject object;
  if (const HRESULT hr = service_.getObject(kes::kesbasewmi::ObjectPart(parsed), object); FAILED(hr)) {
    service_ = {};
    return hr;
  }
  Hold(service_, std::move(object));
  return WBEM_S_NO_ERROR;
}

QString CWMI_Class::getName() const { return object_ ? ToQString(object_.classDef().name) : QString(); }
QString CWMI_Class::getDescription() const { return object_ ? ToQString(object_.classDef().description) : QString(); }
QString CWMI_Class::getPath() const { return object_ ? ToQString(object_.path()) : QString(); }
QString CWMI_Class::getRelPath() const { return object_ ? ToQString(object_.relPath()) : QString(); }

QString CWMI_Class::getFriendlyName() const {
  if (!object_) return {};
  const QString classFriendly = GetClassFriendlyName(getName());
  if (object_.isClass()) return classFriendly;
  QStringList values;
  for (const auto& [name, value] : object_.keys()) values << ToQString(value.text());
  return values.isEmpty() ? classFriendly : values.join(QLatin1String(", "));
}

LONG CWMI_Class::getGenus() const {
  if (!object_) return 0;
  return object_.isClass() ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE;
}

CWMI_Property CWMI_Class::MakeProperty(const wmi::PropertyDef& def, bool withValue) const {
  CWMI_Property p;
  p.name_ = def.name;
  p.caption_ = def.caption;
  p.description_ = def.description;
  p.units_ = def.units;
  p.type_ = def.type;
  p.array_ = def.array;
  p.read_ = def.read;
  p.write_ = def.write;
  p.key_ = def.key;
  p.value_ = withValue ? object_.value(def.name) : wmi::CimValue::null(def.type, def.array);
  return p;
}

HRESULT CWMI_Class::getProperties(CWMI_PropertyList& out, int nonSystemOnly, int withValues, int keysOnly) const {
  out.clear();
  if (!object_) return E_HANDLE;
  if (!nonSystemOnly && !keysOnly)
    for (const std::u16string_view name : kSystemProperties) {
      CWMI_Property p;
      p.name_ = std::u16string(name);
      p.type_ = wmi::systemPropertyType(name).value_or(CIM_STRING);
      p.flavor_ = WBEM_FLAVOR_ORIGIN_SYSTEM;
      p.value_ = withValues ? object_.value(name) : wmi::CimValue::null(p.type_);
      out.push_back(std::move(p));
    }
  for (const wmi::PropertyDef& def : object_.classDef().properties)
    if (!keysOnly || def.key) out.push_back(MakeProperty(def, withValues != 0));
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Class::getProperty(const QString& name, CWMI_Property& out) const {
  out = CWMI_Property();
  if (!object_) return E_HANDLE;
  const std::u16string wanted = ToWide(name);
  if (const wmi::PropertyDef* def = object_.classDef().property(wanted)) {
    out = MakeProperty(*def, true);
    return WBEM_S_NO_ERROR;
  }
  for (const std::u16string_view system : kSystemProperties)
    if (equalsNoCase(system, wanted)) {
      out.name_ = std::u16string(system);
      out.type_ = wmi::systemPropertyType(system).value_or(CIM_STRING);
      out.flavor_ = WBEM_FLAVOR_ORIGIN_SYSTEM;
      out.value_ = object_.value(system);
      return WBEM_S_NO_ERROR;
    }
  return WBEM_E_NOT_FOUND;
}

HRESULT CWMI_Class::getMethods(CWMI_MethodList& out, int selector) const {
  out.clear();
  if (!object_) return E_HANDLE;
  const wmi::ClassDef& cls = object_.classDef();
  const auto keys = cls.keys();
  const auto parameter = [&](const wmi::ParameterDef& def, bool input) {
    CWMI_Property p;
    p.name_ = def.name;
    p.caption_ = def.caption;
    p.description_ = def.description;
    p.type_ = def.type;
    p.array_ = def.array;
    p.read_ = true;
    p.write_ = input;
    p.required_ = input && def.required;
    p.keyRequired_ = input && std::any_of(keys.begin(), keys.end(),
                                          [&](const wmi::PropertyDef* k) { return equalsNoCase(k->name, def.name); });
    p.value_ = input ? def.defaultValue : wmi::CimValue::null(def.type, def.array);
    return p;
  };
  for (const wmi::MethodDef& def : cls.methods) {
    CWMI_Method m;
    m.name_ = def.name;
    m.description_ = def.description;
    m.static_ = def.isStatic;
    m.parameterless_ = def.in.empty();
    m.returnsValues_ = std::any_of(def.out.begin(), def.out.end(),
                                   [](const wmi::ParameterDef& p) { return !equalsNoCase(p.name, kReturnValue); });
    const auto isInput = [&](const wmi::PropertyDef* k) { return def.input(k->name) != nullptr; };
    m.providerCreate_ = def.isStatic && !keys.empty() && std::all_of(keys.begin(), keys.end(), isInput);
    if (selector & CWMI_Method::kMethodInParameters)
      for (const auto& p : def.in) m.in_.push_back(parameter(p, true));
    if (selector & CWMI_Method::kMethodOutParameters)
      for (const auto& p : def.out) m.out_.push_back(parameter(p, false));
    if (selector & CWMI_Method::kMethodReturnTexts) m.returnTexts_ = def.returnTexts;
    out.push_back(std::move(m));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Class::GetInstances(ULONG* count, ULONG limit, CWMI_ClassList& out) const {
  out.clear();
  if (count) *count = 0;
  TargetScope scope;
  if (!object_) return E_HANDLE;
  if (const HRESULT hr = Enter(scope); FAILED(hr)) return hr;
  std::vector<wmi::WmiObject> objects;
  if (const HRESULT hr = service_.execQuery(u"SELECT * FROM " + object_.classDef().name, limit, objects); FAILED(hr))
    return hr;
  for (auto& object : objects) {
    auto item = std::make_unique<CWMI_Class>();
    item->m_AutoRefresh = m_AutoRefresh;
    item->Hold(service_, std::move(object));
    out.push_back(std::move(item));
  }
  if (count) *count = static_cast<ULONG>(out.size());
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Class::updateProperties(const CWMI_PropertyList& properties, CWMI_PropertyList* written, int defer) {
  if (written) written->clear();
  if (!object_) return E_HANDLE;
  if (!properties.empty()) {
    if (object_.isClass()) return WBEM_E_INVALID_PARAMETER;
    // All are checked before any is staged.
    wmi::WmiObject next = object_;
    std::vector<std::u16string> names;
    for (const CWMI_Property& p : properties) {
      const wmi::PropertyDef* def = object_.classDef().property(p.name_);
      if (!def) return WBEM_E_NOT_FOUND;
      if (!def->write) return WBEM_E_INVALID_PARAMETER;
      if (const HRESULT hr = next.set(def->name, p.value_); FAILED(hr)) return hr;
      names.push_back(def->name);
    }
    object_ = std::move(next);
    staged_.insert(names.begin(), names.end());
  }
  if (defer || staged_.empty()) return WBEM_S_NO_ERROR;

  // Only the staged values go onto the instance as the computer has it now, so that nothing else this
  // object read earlier is written back.
  const auto revert = [this](HRESULT hr) {
    object_ = stored_;
    staged_.clear();
    return hr;
  };
  TargetScope scope;
  if (const HRESULT hr = Enter(scope); FAILED(hr)) return revert(hr);
  wmi::WmiObject current;
  if (const HRESULT hr = service_.getObject(object_.relPath(), current); FAILED(hr)) return revert(hr);
  for (const auto& name : staged_)
    if (const HRESULT hr = current.set(name, object_.value(name)); FAILED(hr)) return revert(hr);
  if (const HRESULT hr = service_.putInstance(current); FAILED(hr)) return revert(hr);
  if (written)
    for (const auto& name : staged_)
      if (const wmi::PropertyDef* def = object_.classDef().property(name)) written->push_back(MakeProperty(*def, true));
  wmi::WmiObject fresh;
  stored_ = SUCCEEDED(service_.getObject(current.relPath(), fresh)) ? std::move(fresh) : std::move(current);
  object_ = stored_;
  staged_.clear();
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Class::executeMethod(CWMI_Method& method) {
  for (CWMI_Property& p : method.out_) p.value_ = wmi::CimValue::null(p.type_, p.array_);
  if (!object_) return E_HANDLE;
  const wmi::MethodDef* def = object_.classDef().method(method.name_);
  if (!def) return WBEM_E_INVALID_METHOD;
  wmi::PropertyValues in;
  for (const CWMI_Property& p : method.in_)
    if (!p.value_.isNull()) in.emplace_back(p.name_, p.value_);
  TargetScope scope;
  if (const HRESULT hr = Enter(scope); FAILED(hr)) return hr;
  wmi::PropertyValues results;
  const std::u16string path = object_.isClass() ? object_.classDef().name : object_.relPath();
  if (const HRESULT hr = service_.execMethod(path, def->name, in, results); FAILED(hr)) return hr;
  method.out_.clear();
  for (const wmi::ParameterDef& p : def->out) {
    CWMI_Property out;
    out.name_ = p.name;
    out.caption_ = p.caption;
    out.description_ = p.description;
    out.type_ = p.type;
    out.array_ = p.array;
    out.value_ = wmi::CimValue::null(p.type, p.array);
    for (const auto& [name, value] : results)
      if (equalsNoCase(name, p.name)) out.value_ = value;
    method.out_.push_back(std::move(out));
  }
  if (m_AutoRefresh && !object_.isClass()) {
    wmi::WmiObject fresh;
    if (SUCCEEDED(service_.getObject(object_.relPath(), fresh))) {
      // Values staged and not yet written stay staged.
      wmi::WmiObject next = fresh;
      for (const auto& name : staged_) next.set(name, object_.value(name));
      stored_ = std::move(fresh);
      object_ = std::move(next);
    }
  }
  return WBEM_S_NO_ERROR;
}

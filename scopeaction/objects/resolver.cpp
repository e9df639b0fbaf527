#include "scopeaction/objects/resolver.h"

#include <cstdarg>

#include "core/console.h"
#include "core/textchars.h"
#include "core/textutil.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/objects/ipscanner.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxnet.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/status.h"
#include "scopeaction/objects/container.h"
#include "scopeaction/objects/ipv4.h"

namespace {

using W = CoreObjects::TextChars;
std::u16string U(const QString& text) { return text.toStdU16String(); }

constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x80070008u);
constexpr HRESULT kNoSuchObject = static_cast<HRESULT>(0x80072030u);
// The scanner's fixed settings: probes per address, probes in flight, ms between probes.
constexpr DWORD kProbeCount = 1;
constexpr DWORD kParallelProbes = 8;
constexpr DWORD kProbeInterval = 20;
// An input line as a warning shows it.
constexpr qsizetype kShownLine = 64;

QString ErrorText(HRESULT hr) { return Uxwin32::GetErrorString(hr, 0); }

void Warn(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = CoreObjects::FormatWStringV(format, args);
  va_end(args);
  PostConsoleMessage(MB_ICONWARNING, kes::text::toQString(text));
}

void WarnUnbound(const QString& target, HRESULT hr) {
  Warn(u"Failed to bind to target object: '%s'.\n%s", U(target).c_str(), U(ErrorText(hr)).c_str());
}

int ObjectTypeOf(SCOPE_TYPE type) {
  switch (type) {
    case ST_USERS:
      return KES_OTYPE_USER;
    case ST_COMPUTERS:
      return KES_OTYPE_COMPUTER;
    case ST_GROUPS:
      return KES_OTYPE_GROUP;
  }
  return KES_OTYPE_UNKNOWN;
}

QString Shown(const QString& line) {
  QString shown = line;
  shown.replace(QChar(0), QChar(u' '));
  return shown.size() > kShownLine ? shown.left(kShownLine) + QStringLiteral("...") : shown;
}

void Append(SA_OBJECT_LIST& from, SA_OBJECT_LIST& to) {
  for (auto& object : from) to.push_back(std::move(object));
  from.clear();
}

}  // namespace

void SAO_ScopeResolution::Status(const char16_t* format, ...) {
  if (!status_) return;
  va_list args;
  va_start(args, format);
  const std::u16string text = CoreObjects::FormatWStringV(format, args);
  va_end(args);
  status_->Update_GlobalStatusTextVerbatim(kes::text::toQString(text));
}

HRESULT SAO_ScopeResolution::GetScopeObjects(SAO_SCOPE_OBJECT_LIST& out) {
  Uxnet::SetLDAPServer(W(scope_.GetScopeADGC()));
  SAO_SCP_OBJECT_LIST records;
  scope_.GetScopeObjectList(&records, nullptr);
  SA_OBJECT_LIST found;
  // A source that cannot be read fails the run: its objects are missing from it unseen otherwise.
  QStringList faults;
  HRESULT result = S_OK;
  for (const SAO_SCP_OBJECT& record : records) {
    HRESULT hr = S_OK;
    const char16_t* warning = nullptr;
    QString named;
    switch (record.Type) {
      case SOT_CONTAINER:
        hr = queryObjects_Container(record, found);
        warning = u"Failed to include the container with bindstring: '%s' in the scope.\n%s";
        named = record.container.BindString;
        break;
      case SOT_AD_SITE:
        hr = queryObjects_AdSite(record, found);
        warning = u"Failed to include the AD Site: '%s' in the scope.\n%s";
        named = record.Name;
        break;
      case SOT_IP_RANGE:
        hr = queryObjects_IpRange(record, found);
        warning = u"Failed to include the IP Range: '%s' in the scope.\n%s";
        named = record.Name;
        break;
      case SOT_INPUT_FILE:
        hr = queryObjects_InputFile(record, found);
        warning = u"Failed to include the input file: '%s' in the scope.\n%s";
        named = record.Name;
        break;
      case SOT_BINDSTRING:
        hr = queryAddBindstring(record.object.BindString, found, record.object.IsGroup);
        warning = u"Failed to add the object with bindstring: '%s' in the scope.\n%s";
        named = record.object.BindString;
        break;
      default:
        continue;
    }
    if (FAILED(hr)) {
      Warn(warning, U(named).c_str(), U(ErrorText(hr)).c_str());
      const std::u16string text = CoreObjects::FormatWString(warning, U(named).c_str(), U(ErrorText(hr)).c_str());
      faults << kes::text::toQString(text).simplified();
      if (SUCCEEDED(result)) result = hr;
    }
  }
  for (auto& object : found) out.push_back(object.release());
  Status(u"Scope: complete scope includes %u objects.", static_cast<unsigned>(out.size()));
  scope_.SetScopeFaults(faults);
  return result;
}

HRESULT SAO_ScopeResolution::queryObjects_Container(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out) {
  SA_ContainerObject container;
  HRESULT hr = container.Bind(W(record.container.BindString), record.container.RecurseSubDirectory);
  if (FAILED(hr)) return hr;
  const QString& filter = record.container.Filter;
  const W filterChars(filter);
  const char16_t* f = filter.isEmpty() ? nullptr : filterChars.c_str();
  SA_OBJECT_LIST objects;
  switch (scope_.GetScopeType()) {
    case ST_USERS:
      hr = container.GetUserObjects(&objects, f);
      break;
    case ST_COMPUTERS:
      hr = container.GetComputerObjects(&objects, f);
      break;
    case ST_GROUPS:
      hr = container.GetGroupObjects(&objects, f);
      break;
    default:
      return kOutOfMemory;
  }
  if (FAILED(hr)) return hr;
  Status(u"Scope: AD Container %s - Found %u objects", U(record.Name).c_str(), static_cast<unsigned>(objects.size()));
  Append(objects, out);
  return hr;
}

HRESULT SAO_ScopeResolution::queryAddBindstring(const QString& bindString, SA_OBJECT_LIST& out, int expand) {
  QSet<QString> visited;
  return AddBindstring(bindString, out, expand, visited);
}

HRESULT SAO_ScopeResolution::AddBindstring(const QString& bindString, SA_OBJECT_LIST& out, int expand,
                                           QSet<QString>& visited) {
  const SCOPE_TYPE type = scope_.GetScopeType();
  if (expand && type != ST_GROUPS) {
    CKesGroup group;
    HRESULT hr = group.Bind(W(bindString));
    if (FAILED(hr)) return hr;
    // Groups that hold each other: each group is expanded once per source.
    const QString key = group.get_Bindstring().toLower();
    if (visited.contains(key)) return S_OK;
    visited.insert(key);
    CKesRootObjectList members;
    hr = group.get_Members(members);
    if (FAILED(hr)) return hr;
    const int wanted = ObjectTypeOf(type);
    unsigned count = 0;
    for (const std::unique_ptr<CKesRootObject>& object : members) {
      auto* member = dynamic_cast<CKesGroupMember*>(object.get());
      if (!member) continue;
      const int memberType = member->get_ObjectType();
      if (memberType != wanted && memberType != KES_OTYPE_GROUP) continue;
      QString memberBind;
      hr = member->get_Bindstring(memberBind);
      if (FAILED(hr)) continue;
      // A member that cannot be bound is left out of the run; it still counts as found, and is named, as a
      // computer of a scanned range is, so that it is not missed unseen. A nested group names its members
      // itself; one that cannot be bound or listed is named too, as its members are not in the run.
      const HRESULT added = AddBindstring(memberBind, out, memberType == wanted ? 0 : 1, visited);
      if (FAILED(added)) WarnUnbound(memberBind, added);
      if (memberType == wanted) ++count;
    }
    Status(u"Scope: Group %s - Found %u objects", U(group.get_DisplayName()).c_str(), count);
    return hr;
  }
  std::unique_ptr<SA_baseObject> object = SA_NewScopeObject(type);
  if (!object) return kOutOfMemory;
  const HRESULT hr = object->Bind(W(bindString));
  if (FAILED(hr)) return hr;
  out.push_back(std::move(object));
  return hr;
}

HRESULT SAO_ScopeResolution::queryObjects_IpRange(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out) {
  if (scope_.GetScopeType() != ST_COMPUTERS) return kInvalidData;
  const auto& range = record.ipRange;
  // A range that does not read, or ends before it starts, would scan nothing and pass for an empty one.
  const auto read = [](const QString& text, DWORD* address) {
    return text.count(u'.') == 3 && SUCCEEDED(SA_ReadIPv4Address(text, address));
  };
  DWORD first = 0, last = 0;
  if (!read(range.IP_StartStr, &first) || !read(range.IP_EndStr, &last) || first > last) return kInvalidData;
  DWORD count = 0;
  const HRESULT hr = queryObjects_IpRange(range.IP_StartStr, range.IP_EndStr, static_cast<DWORD>(range.PingTimeOut),
                                          range.MustPing, range.MustResolveName, out, &count);
  Status(u"Scope: IP Segment %s - Found %u objects", U(record.Source).c_str(), static_cast<unsigned>(count));
  return hr;
}

HRESULT SAO_ScopeResolution::queryObjects_IpRange(const QString& first, const QString& last, DWORD pingTimeOut,
                                                  int mustPing, int mustResolveName, SA_OBJECT_LIST& out,
                                                  DWORD* count) {
  if (count) *count = 0;
  QStringList names;
  CIPScanner::SCAN_PARAM param;
  param.csIPStart = first;
  param.csIPEnd = last;
  param.dwPingTimeOut = pingTimeOut;
  param.dwProbeCount = kProbeCount;
  param.dwParallelProbes = kParallelProbes;
  param.dwProbeIntervalMs = kProbeInterval;
  param.iNamesOnly = 1;
  param.pNames = &names;
  param.abort = scope_.GetAbortSignal();
  param.bMustPing = mustPing;
  param.bMustResolveName = mustResolveName;
  if (!CIPScanner::ScanIpRange(param)) {
    const DWORD error = kes::win32::getLastError();
    return error ? static_cast<HRESULT>(error | 0x80070000u) : S_OK;
  }
  DWORD added = 0;
  for (const QString& name : names) {
    std::unique_ptr<SA_baseObject> computer = SA_NewScopeObject(ST_COMPUTERS);
    if (!computer) continue;
    const HRESULT hr = computer->Bind(W(name));
    if (FAILED(hr)) {
      WarnUnbound(name, hr);
      continue;
    }
    out.push_back(std::move(computer));
    ++added;
  }
  if (count) *count = added;
  return names.isEmpty() ? 1 : 0;
}

HRESULT SAO_ScopeResolution::queryObjects_AdSite(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out) {
  if (scope_.GetScopeType() != ST_COMPUTERS) return kInvalidData;
  const auto& site = record.site;
  std::vector<SITE_SUBNET> subnets;
  const HRESULT hr = UxNetADSIbase::QuerySiteSubnets(W(site.DistinguishedName), &subnets);
  if (FAILED(hr)) {
    Warn(u"Failed to query the subnets of the AD Site: %s. %s", U(site.Name).c_str(), U(ErrorText(hr)).c_str());
    return hr;
  }
  Status(u"Scope: Site %s - Found %u subnets", U(site.Name).c_str(), static_cast<unsigned>(subnets.size()));
  for (const SITE_SUBNET& subnet : subnets) {
    DWORD count = 0;
    const HRESULT scanned = queryObjects_IpRange(subnet.m_FirstAddress, subnet.m_LastAddress,
                                                 static_cast<DWORD>(site.PingTimeOut), site.MustPing,
                                                 site.MustResolveName, out, &count);
    Status(u"Scope: Subnets %s - Found %u objects", U(subnet.m_Name).c_str(), static_cast<unsigned>(count));
    if (FAILED(scanned))
      Warn(u"Failed to query machines for the AD Site: %s, on subnet: %s. %s", U(site.Name).c_str(),
           U(subnet.m_Name).c_str(), U(ErrorText(scanned)).c_str());
  }
  return subnets.empty() ? hr : S_OK;
}

HRESULT SAO_ScopeResolution::queryObjects_InputFile(const SAO_SCP_OBJECT& record, SA_OBJECT_LIST& out) {
  QStringList lines;
  if (const DWORD error = Uxfiles::fileReadFile(record.inputFile.FilePath, lines)) return SAO_Scope::hrVal(error);
  const int objectType = ObjectTypeOf(scope_.GetScopeType());
  unsigned count = 0;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].toUpper().trimmed();
    if (line.isEmpty()) continue;
    const QString bind =
        line.startsWith(QStringLiteral("LDAP://")) ? line : CKesRootObject::bindstring_Resolve(objectType, line);
    // A line that names nothing is reported, so that a damaged file does not go unnoticed.
    const HRESULT hr = bind.isEmpty() ? kNoSuchObject : queryAddBindstring(bind, out, 0);
    if (SUCCEEDED(hr)) {
      ++count;
      continue;
    }
    Warn(u"Failed to add the line %u of the input file: '%s' in the scope: '%s'.\n%s", static_cast<unsigned>(i + 1),
         U(record.Name).c_str(), U(Shown(lines[i])).c_str(), U(ErrorText(hr)).c_str());
  }
  Status(u"Scope: Input File %s - Found %u lines / %u objects", U(record.Name).c_str(),
         static_cast<unsigned>(lines.size()), count);
  // A file that names no object at all is not the list its author meant.
  return count == 0 ? kNoSuchObject : S_OK;
}

HRESULT SAO_ResolveScope(SAO_Scope& scope, SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus* status) {
  return SAO_ScopeResolution(scope, status).GetScopeObjects(out);
}

#include "collectors/userdata.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "collectors/accounts.h"
#include "collectors/agentkeys.h"
#include "collectors/environment.h"
#include "collectors/files.h"
#include "collectors/launch.h"
#include "collectors/loginhistory.h"
#include "collectors/sessionuser.h"
#include "core/trace.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/machine/clock.h"
#include "platform/registry/helpers.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/messages.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OWinLoginEvent;

// fgets' buffer: a longer line is read in pieces.
constexpr std::size_t kLineChunk = 511;
constexpr DWORD kRetryWaitMs = 1500;
constexpr int kCopyRetries = 3;
constexpr DWORD kTokenWaitMs = 5000;
constexpr DWORD kTokenWaitSliceMs = 100;
constexpr DWORD kProviderMicrosoftNetwork = 0x20000;

constexpr machine::Facility kUserDataFacility{"userdata", 1, {}};

std::u16string UserText(const CoreObjects::ODataObject& record, const char* key) {
  return Services::KCoS::Operator::ReadText(record, key).GetWString();
}

void DebugLog(const std::u16string& line) {
  if (IsDebugTraceEnabled()) TraceLog(u"%s", line.c_str());
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && text::equalsNoCase(text.substr(text.size() - tail.size()), tail);
}

std::u16string Field(std::u16string_view text, char16_t separator, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t at = text.find(separator, start);
    if (at == std::u16string_view::npos) return {};
    start = at + 1;
  }
  const std::size_t end = text.find(separator, start);
  return std::u16string(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
}

bool SameSets(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  if (a.size() != b.size()) return false;
  const auto in = [](const std::vector<std::u16string>& list, const std::u16string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  return std::all_of(a.begin(), a.end(), [&](const auto& item) { return in(b, item); }) &&
         std::all_of(b.begin(), b.end(), [&](const auto& item) { return in(a, item); });
}

std::string Narrow(std::u16string_view text) { return text::toUtf8(text); }

}  // namespace

std::vector<std::string> ReadDataFileSection(std::string_view fileText, std::string_view section) {
  std::string text;
  text.reserve(fileText.size());
  // Read in text mode: CR LF ends a line as LF does.
  for (std::size_t i = 0; i < fileText.size(); ++i)
    if (!(fileText[i] == '\r' && i + 1 < fileText.size() && fileText[i + 1] == '\n')) text += fileText[i];
  const std::string begin = "<" + std::string(section) + ">";
  const std::string end = "</" + std::string(section) + ">";
  std::vector<std::string> lines;
  bool inside = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = std::min(kLineChunk, text.size() - at);
    const std::size_t feed = text.find('\n', at);
    if (feed != std::string::npos && feed - at < length) length = feed - at + 1;
    std::string line = text.substr(at, length);
    at += length;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!inside) {
      inside = text::compareNoCaseA(line, begin) == 0;
      continue;
    }
    if (text::compareNoCaseA(line, end) == 0) return lines;
    lines.push_back(std::move(line));
  }
  return {};
}

void MergeLoginEvent(const OWinLoginEvent& event, CoreObjects::ODataObjectList& list, std::uint32_t maximum) {
  if (event.GetTimeEnd() > 0) {
    for (int i = 1; i <= list.GetCount(); ++i) {
      const OWinLoginEvent entry(list.GetAt(i));
      if (text::equalsNoCase(UserText(entry, "Computer"), UserText(event, "Computer")) &&
          entry.GetTimeStart() == event.GetTimeStart()) {
        list.RemoveAt(i);
        break;
      }
    }
  }
  list.AddHead(event);
  while (list.GetCount() > 0 && static_cast<std::uint32_t>(list.GetCount()) >= maximum) list.RemoveAt(list.GetCount());
}

computer_KesNTUserData::computer_KesNTUserData(machine::Machine computer, OWinLoginEvent event,
                                               UserDataSettings settings)
    : computer_(std::move(computer)), event_(std::move(event)), settings_(std::move(settings)) {}

DWORD computer_KesNTUserData::InitializeUserDataFilesInfo() {
  sid_.clear();
  local_.clear();
  roaming_.clear();
  roamingFolder_.clear();
  const std::u16string user = UserText(event_, "UserName");
  const std::u16string domain = UserText(event_, "UserDomain");
  const std::u16string account = domain.empty() ? user : domain + u"\\" + user;
  if (const DWORD rc = GetAccountSIDString(computer_, account, sid_)) {
    DebugLog(text::formatW(u"computer_KesNTUserData::GetUserProfilePaths failed to get the SID of %s (%u)",
                           account.c_str(), rc));
    return rc;
  }
  registry::Registry registry;
  registry::Key profile;
  DWORD rc = computer_.registry(registry);
  if (!rc)
    rc = registry.openKey(registry::Hive::LocalMachine,
                          u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid_, KEY_READ, profile);
  if (rc) {
    DebugLog(text::formatW(u"computer_KesNTUserData::GetUserProfilePaths cannot open the profile of %s (%u)",
                           sid_.c_str(), rc));
    return rc;
  }
  std::u16string localFolder;
  registry::KesRegQueryValue(profile, u"ProfileImagePath", localFolder, true);
  registry::KesRegQueryValue(profile, u"CentralProfile", roamingFolder_, true);
  if (!roamingFolder_.empty()) {
    roamingFolder_ = ExpandPathVariables(computer_, roamingFolder_);
    if (!EndsWithNoCase(roamingFolder_, u".v2")) {
      const fs::PathResult v2 = fs::fromWindowsPath(roamingFolder_ + u".V2", computer_.name());
      struct stat st {};
      if (v2 && fs::statMappedPath(v2.path, st) == 0 && S_ISDIR(st.st_mode)) roamingFolder_ += u".V2";
    }
  }
  bool mandatory = false;
  if (!roamingFolder_.empty()) {
    const fs::PathResult man = fs::fromWindowsPath(roamingFolder_ + u"\\NTUser.man", computer_.name());
    struct stat st {};
    mandatory = man && fs::statMappedPath(man.path, st) == 0;
  }
  if (roamingFolder_.empty() || mandatory) {
    roamingFolder_.clear();
    std::u16string repository = settings_.centralRepository;
    while (!repository.empty() && repository.back() == u'\\') repository.pop_back();
    if (!repository.empty() && !domain.empty() && !text::equalsNoCase(domain, computer_.name())) {
      const std::u16string folder = repository + u"\\" + domain + u"_" + user;
      const fs::PathResult path = fs::fromWindowsPath(folder, computer_.name());
      const DWORD made = path ? fs::makeMappedFolders(path.path) : path.error;
      if (made) {
        ReportAgentWarningEvent(
            computer_, text::formatW(u"Failed to create directory %s in central data repository.\n%s\n\nLogin events "
                                     u"cannot be registered...",
                                     folder.c_str(), win32::systemMessage(made).c_str()));
      } else {
        roamingFolder_ = folder;
      }
    }
  }
  if (!localFolder.empty()) local_ = localFolder + (localFolder.back() == u'\\' ? u"" : u"\\") + kUserDataFileName;
  if (!roamingFolder_.empty()) roaming_ = roamingFolder_ + u"\\" + kUserDataFileName;
  if (local_.empty() || roaming_.empty()) {
    local_.clear();
    roaming_.clear();
    roamingFolder_.clear();
  }
  return 0;
}

DWORD computer_KesNTUserData::ReadFileText(std::string& content, bool& missing) {
  content.clear();
  missing = false;
  if (local_.empty()) return ERROR_FILE_NOT_FOUND;
  const fs::PathResult file = fs::fromWindowsPath(local_, computer_.name());
  if (!file) return file.error;
  // Scripted faults stand for another program holding the file.
  const DWORD rc = computer_.read(kUserDataFacility, "ReadFile", local_, [&](machine::Transaction&) -> DWORD {
    return fs::readMappedFile(file.path, content);
  });
  if (rc == 0) return 0;
  content.clear();
  missing = rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
  return missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

DWORD computer_KesNTUserData::WriteFile(const std::vector<std::string>& history, const std::vector<std::string>& servers) {
  const fs::PathResult file = fs::fromWindowsPath(local_, computer_.name());
  if (!file) return file.error;
  std::string content;
  const auto section = [&](const char* name, const std::vector<std::string>& lines) {
    content += std::string("<") + name + ">\r\n";
    for (const std::string& line : lines) content += line + "\r\n";
    content += std::string("</") + name + ">\r\n";
  };
  section(kLoginHistorySection, history);
  section(kTracingSection, servers);
  // A crash leaves the old file whole or the new one.
  return ReplaceFileContent(file.path, {reinterpret_cast<const BYTE*>(content.data()), content.size()});
}

DWORD computer_KesNTUserData::GetLoginHistory(CoreObjects::ODataObjectList& events) {
  events.RemoveAll();
  std::string content;
  bool missing = false;
  if (const DWORD rc = ReadFileText(content, missing)) {
    if (missing) return 0;
    if (rc != ERROR_FILE_NOT_FOUND || local_.empty())
      DebugLog(text::formatW(u"computer_KesNTUserData::GetLoginHistory failed with error %s",
                             win32::systemMessage(rc).c_str()));
    return rc;
  }
  for (const std::string& line : ReadDataFileSection(content, kLoginHistorySection)) {
    OWinLoginEvent event;
    if (ParseLoginHistoryRecord(text::toUtf16(line), event)) events.AddTail(event);
  }
  return 0;
}

DWORD computer_KesNTUserData::GetLoginTracingData(std::vector<std::u16string>& servers) {
  servers.clear();
  std::string content;
  bool missing = false;
  if (const DWORD rc = ReadFileText(content, missing)) return missing ? 0 : rc;
  for (const std::string& line : ReadDataFileSection(content, kTracingSection)) servers.push_back(text::toUtf16(line));
  return 0;
}

DWORD computer_KesNTUserData::SetLoginHistory(const CoreObjects::ODataObjectList& events) {
  if (local_.empty()) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> history;
  for (int i = 1; i <= events.GetCount(); ++i) {
    const OWinLoginEvent event(events.GetAt(i));
    if (UserText(event, "Computer").empty() || UserText(event, "UserName").empty()) continue;
    history.push_back(Narrow(FormatUserHistoryRecord(event)));
  }
  // The servers are written back as they were: a file that did not read is not rewritten without them.
  std::vector<std::u16string> current;
  if (const DWORD rc = GetLoginTracingData(current)) return rc;
  std::vector<std::string> servers;
  for (const std::u16string& server : current) servers.push_back(Narrow(server));
  const DWORD rc = WriteFile(history, servers);
  if (rc)
    DebugLog(text::formatW(u"computer_KesNTUserData::SetLoginHistory failed with error %s",
                           win32::systemMessage(rc).c_str()));
  return rc;
}

DWORD computer_KesNTUserData::SetTracingData(const std::vector<std::u16string>& servers) {
  if (local_.empty()) return ERROR_FILE_NOT_FOUND;
  std::string content;
  bool missing = false;
  std::vector<std::string> history;
  // Only a missing file has no history; one that did not read is not rewritten without it.
  if (const DWORD rc = ReadFileText(content, missing); rc == 0)
    history = ReadDataFileSection(content, kLoginHistorySection);
  else if (!missing)
    return rc;
  // One name a line: a line end in a name a mapping gave would split it or end the section.
  std::vector<std::string> lines;
  for (const std::u16string& server : servers) {
    lines.push_back(Narrow(server));
    std::replace_if(lines.back().begin(), lines.back().end(), [](char c) { return c == '\r' || c == '\n'; }, '!');
  }
  const DWORD rc = WriteFile(history, lines);
  if (rc)
    DebugLog(text::formatW(u"computer_KesNTUserData::SetTracingData failed with error %s",
                           win32::systemMessage(rc).c_str()));
  return rc;
}

DWORD computer_KesNTUserData::Copy(const std::u16string& from, const std::u16string& to, bool& pathMissing) {
  pathMissing = false;
  return computer_.read(kUserDataFacility, "CopyFile", to, [&](machine::Transaction&) -> DWORD {
    const fs::PathResult source = fs::fromWindowsPath(from, computer_.name());
    const fs::PathResult target = fs::fromWindowsPath(to, computer_.name());
    if (!source) return source.error;
    if (!target) return target.error;
    struct stat st {};
    if (fs::statMappedPath(source.path, st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    if (fs::statMappedPath(target.path.parent_path(), st) != 0 || !S_ISDIR(st.st_mode)) {
      pathMissing = true;
      return ERROR_PATH_NOT_FOUND;
    }
    std::string content;
    if (const DWORD rc = fs::readMappedFile(source.path, content))
      return rc == ERROR_READ_FAULT ? rc : ERROR_ACCESS_DENIED;
    return ReplaceFileContent(target.path, {reinterpret_cast<const BYTE*>(content.data()), content.size()});
  });
}

DWORD computer_KesNTUserData::UpdateLocalFromRoamingData() {
  if (local_.empty() || roaming_.empty()) return 0;
  bool pathMissing = false;
  DWORD rc = Copy(roaming_, local_, pathMissing);
  for (int retry = 0; retry < kCopyRetries && rc == ERROR_SHARING_VIOLATION; ++retry) {
    machine::currentClock()->sleepMs(kRetryWaitMs);
    rc = Copy(roaming_, local_, pathMissing);
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) rc = 0;
  DebugLog(rc ? text::formatW(u"computer_KesNTUserData::UpdateLocalFromRoamingData:Copy(%s to %s) failed with error: %u",
                              roaming_.c_str(), local_.c_str(), rc)
              : text::formatW(u"computer_KesNTUserData::UpdateLocalFromRoamingData:Copy(%s to %s) succeeded",
                              roaming_.c_str(), local_.c_str()));
  return rc;
}

DWORD computer_KesNTUserData::UpdateRoamingFromLocalData() {
  if (local_.empty() || roaming_.empty()) return 0;
  bool pathMissing = false;
  DWORD rc = Copy(local_, roaming_, pathMissing);
  if (rc == ERROR_PATH_NOT_FOUND && pathMissing) {
    const fs::PathResult folder = fs::fromWindowsPath(roamingFolder_, computer_.name());
    if (!folder || fs::makeMappedFolder(folder.path) != 0)
      DebugLog(text::formatW(u"computer_KesNTUserData::UpdateRoamingFromLocalData:CreateDirectory(%s) failed",
                             roamingFolder_.c_str()));
    rc = Copy(local_, roaming_, pathMissing);
  }
  for (int retry = 0; retry < kCopyRetries && (rc == ERROR_SHARING_VIOLATION || rc == ERROR_ACCESS_DENIED); ++retry) {
    machine::currentClock()->sleepMs(kRetryWaitMs);
    rc = Copy(local_, roaming_, pathMissing);
  }
  DebugLog(rc ? text::formatW(u"computer_KesNTUserData::UpdateRoamingFromLocalData:Copy(%s to %s) failed with error: %u",
                              local_.c_str(), roaming_.c_str(), rc)
              : text::formatW(u"computer_KesNTUserData::UpdateRoamingFromLocalData:Copy(%s to %s) succeeded",
                              local_.c_str(), roaming_.c_str()));
  return rc;
}

DWORD computer_KesNTUserData::UpdateHistoryFile(const OWinLoginEvent& event) {
  CoreObjects::ODataObjectList list;
  if (const DWORD rc = GetLoginHistory(list)) return rc;
  MergeLoginEvent(event, list, settings_.maximum);
  return SetLoginHistory(list);
}

UserDataHandle computer_KesNTUserData::UpdateLoginHistory(DWORD& error) {
  accounts::revertToSelf();
  auto info = std::make_shared<USER_DATA_FILES_INFO>();
  const DWORD session = static_cast<DWORD>(event_.GetSessionID());
  accounts::TokenPtr token;
  DWORD rc = OpenSessionUserToken(computer_, token, session);
  for (std::uint32_t retry = 0; retry < settings_.tokenRetries && rc == ERROR_NOT_LOGGED_ON; ++retry) {
    TraceLog(u"UpdateLoginHistory Failed to open interactive token for session %u. ERROR_NOT_LOGGED_ON. Wait for 5 "
             u"seconds and try again...",
             session);
    // In slices, so a stopping agent is not held for the whole wait.
    for (DWORD waited = 0; waited < kTokenWaitMs && !Stopping(); waited += kTokenWaitSliceMs)
      machine::currentClock()->sleepMs(kTokenWaitSliceMs);
    if (Stopping()) break;
    rc = OpenSessionUserToken(computer_, token, session);
  }
  if (!rc) rc = ImpersonateWithToken(token);
  if (!rc) rc = InitializeUserDataFilesInfo();
  if (!rc) {
    info->sid = sid_;
    info->localFile = local_;
    info->roamingFile = roaming_;
    info->token = token;
    if (!local_.empty() && !roaming_.empty()) {
      rc = UpdateLocalFromRoamingData();
      if (!rc) rc = UpdateHistoryFile(OWinLoginEvent(event_.Clone()));
      if (!rc) rc = UpdateRoamingFromLocalData();
    }
  }
  accounts::revertToSelf();
  error = rc;
  if (rc) {
    TraceLog(u"computer_KesNTUserData::UpdateLoginHistory failed with error %s", win32::systemMessage(rc).c_str());
    return nullptr;
  }
  return info;
}

DWORD computer_KesNTUserData::UpdateLogoutHistory(const UserDataHandle& handle) {
  if (!handle || !handle->token || handle->localFile.empty() || handle->roamingFile.empty()) return 0;
  sid_ = handle->sid;
  local_ = handle->localFile;
  roaming_ = handle->roamingFile;
  roamingFolder_ = roaming_.substr(0, roaming_.find_last_of(u'\\'));
  accounts::revertToSelf();
  accounts::TokenPtr token = handle->token;
  DWORD rc = ImpersonateWithToken(token);
  if (!rc) rc = UpdateLocalFromRoamingData();
  if (!rc) rc = UpdateHistoryFile(event_);
  if (!rc) rc = UpdateRoamingFromLocalData();
  accounts::revertToSelf();
  if (rc)
    TraceLog(u"computer_KesNTUserData::UpdateLogoutHistory failed with error %s", win32::systemMessage(rc).c_str());
  return rc;
}

DWORD computer_KesNTUserData::GetUserNetworkServers(std::vector<std::u16string>& servers) {
  servers.clear();
  registry::Registry registry;
  registry::Key hive;
  DWORD rc = computer_.registry(registry);
  if (!rc) rc = registry.openKey(registry::Hive::Users, sid_, KEY_READ, hive);
  if (rc) return rc;
  registry::Key network;
  if (hive.openKey(u"Network", KEY_READ, network) == 0) {
    std::vector<std::u16string> drives;
    registry::RegEnumSubKeyNames(network, drives);
    for (const std::u16string& drive : drives) {
      registry::Key map;
      DWORD provider = 0;
      if (network.openKey(drive, KEY_READ, map) || registry::RegReadDword(map, u"ProviderType", provider) ||
          provider != kProviderMicrosoftNetwork)
        continue;
      std::u16string remote;
      registry::KesRegQueryValue(map, u"RemotePath", remote, true);
      if (std::u16string server = Field(remote, u'\\', 2); !server.empty()) servers.push_back(std::move(server));
    }
  }
  registry::Key connections;
  if (hive.openKey(u"Printers\\Connections", KEY_READ, connections) == 0) {
    std::vector<std::u16string> names;
    registry::RegEnumSubKeyNames(connections, names);
    for (const std::u16string& name : names)
      if (std::u16string server = Field(name, u',', 2); !server.empty()) servers.push_back(std::move(server));
  }
  return 0;
}

DWORD computer_KesNTUserData::UpdateTracingData(const UserDataHandle& handle) {
  accounts::revertToSelf();
  DWORD rc = 0;
  if (handle) {
    sid_ = handle->sid;
    local_ = handle->localFile;
    roaming_ = handle->roamingFile;
    roamingFolder_ = roaming_.substr(0, std::min(roaming_.size(), roaming_.find_last_of(u'\\')));
    // The user's files are written as the user or not at all.
    accounts::TokenPtr token = handle->token;
    rc = ImpersonateWithToken(token);
  } else {
    rc = ImpersonateSessionUser(computer_, static_cast<DWORD>(event_.GetSessionID()));
    if (!rc) rc = InitializeUserDataFilesInfo();
  }
  if (!rc && !local_.empty()) {
    std::vector<std::u16string> stored, current;
    GetLoginTracingData(stored);
    GetUserNetworkServers(current);
    if (!SameSets(stored, current)) {
      if ((rc = UpdateLocalFromRoamingData()))
        TraceLog(u"Failed to update load profile from roaming data. %s", win32::systemMessage(rc).c_str());
      else if ((rc = SetTracingData(current)))
        TraceLog(u"Failed to update the KesNTUser.dat data. %s", win32::systemMessage(rc).c_str());
      else if ((rc = UpdateRoamingFromLocalData()))
        TraceLog(u"Failed to update roaming profile from local data. %s", win32::systemMessage(rc).c_str());
    }
  }
  accounts::revertToSelf();
  return rc;
}

}  // namespace kes::collectors

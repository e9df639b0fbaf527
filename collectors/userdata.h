// A user's own login history, "KesNTUser.dat": a copy in the local profile and the master in the
// roaming profile (or a per-user folder of the central repository), holding the user's logins on every
// computer, newest first, and the servers the user's drive maps and printer connections reach. One
// computer_KesNTUserData records one login event; it runs on the audit thread, impersonating the
// session's user. Files are written whole through a temporary file; copies between the two places are
// retried on sharing violations (faults "userdata"/"CopyFile" keyed by the destination script them). A
// local file that does not read (faults "userdata"/"ReadFile" keyed by it) is never rewritten.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

inline constexpr char16_t kUserDataFileName[] = u"KesNTUser.dat";
inline constexpr char kLoginHistorySection[] = "KesLoginHistoryData";
inline constexpr char kTracingSection[] = "TracingHostServers";

// The lines of a section ("<name>" to "</name>", names without case) of a data file's text; a section
// without its end line is empty. A line longer than two characters loses its line end.
std::vector<std::string> ReadDataFileSection(std::string_view fileText, std::string_view section);

// What a session's login keeps until its logout: where the user's files are, and the user's token.
struct USER_DATA_FILES_INFO {
  std::u16string sid;
  std::u16string localFile;
  std::u16string roamingFile;
  accounts::TokenPtr token;
};
using UserDataHandle = std::shared_ptr<USER_DATA_FILES_INFO>;

// Settings the user files depend on.
struct UserDataSettings {
  std::uint32_t maximum = 25;            // "LoggingEventMaxCount_USR"
  std::u16string centralRepository;      // "ApplicationCentralDataRepoDir"
  std::uint32_t tokenRetries = 10;       // waits for a session's user to appear
  const std::atomic<bool>* stop = nullptr;  // set: the waits end early
};

class computer_KesNTUserData {
 public:
  computer_KesNTUserData(machine::Machine computer, Services::KCoS::Operator::OWinLoginEvent event,
                         UserDataSettings settings = {});

  // The user's locations: the SID, the profile folders (".V2" applied), the central repository for a
  // domain user without a usable roaming profile. Both file paths empty when either is unknown.
  DWORD InitializeUserDataFilesInfo();

  // Records the login in the user's file; the handle (none on failure, `error` set) is kept for the
  // logout.
  UserDataHandle UpdateLoginHistory(DWORD& error);
  // Records the logout of the session whose login gave `handle`, as its user.
  DWORD UpdateLogoutHistory(const UserDataHandle& handle);
  // Refreshes the tracing host servers when the user's drive maps and connections changed.
  DWORD UpdateTracingData(const UserDataHandle& handle);

  DWORD GetLoginHistory(CoreObjects::ODataObjectList& events);
  DWORD SetLoginHistory(const CoreObjects::ODataObjectList& events);
  DWORD GetLoginTracingData(std::vector<std::u16string>& servers);
  DWORD SetTracingData(const std::vector<std::u16string>& servers);
  DWORD UpdateLocalFromRoamingData();
  DWORD UpdateRoamingFromLocalData();
  // The servers of the user's Microsoft Windows Network drive maps and printer connections.
  DWORD GetUserNetworkServers(std::vector<std::u16string>& servers);

  const std::u16string& LocalFile() const { return local_; }
  const std::u16string& RoamingFile() const { return roaming_; }
  const std::u16string& RoamingFolder() const { return roamingFolder_; }

 private:
  DWORD UpdateHistoryFile(const Services::KCoS::Operator::OWinLoginEvent& event);
  DWORD ReadFileText(std::string& text, bool& missing);
  DWORD WriteFile(const std::vector<std::string>& history, const std::vector<std::string>& servers);
  DWORD Copy(const std::u16string& from, const std::u16string& to, bool& pathMissing);
  bool Stopping() const { return settings_.stop && settings_.stop->load(); }

  machine::Machine computer_;
  Services::KCoS::Operator::OWinLoginEvent event_;
  UserDataSettings settings_;
  std::u16string sid_, local_, roaming_, roamingFolder_;
};

// Inserts the event at the front (a logout replacing the login of the same computer and start) and
// keeps fewer than `maximum` entries.
void MergeLoginEvent(const Services::KCoS::Operator::OWinLoginEvent& event, CoreObjects::ODataObjectList& list,
                     std::uint32_t maximum);

}  // namespace kes::collectors

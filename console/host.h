// What kesconsole's commands share: the started library with its console receiver (stderr, and the
// console log of the run in progress), the process's clock, stop requests from signals, and definition
// files named by the user.
#pragma once

#include <QString>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/startup/startcheck.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/scopewright/scopewright.h"

namespace kesconsole {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEnvironment = kes::startup::kExitEnvironment;

// The all-users data folder that holds this computer's live status.
constexpr char16_t kLiveStatusRoot[] = u"C:\\ProgramData\\Kestrava";

// Every console message goes to stderr, and into the console log while one is open. Thread-safe.
class ConsoleLog {
 public:
  static ConsoleLog& Get();
  void Post(UINT level, const std::string& text);
  // Starts "<folder>\Console - <name>.txt" (the name in its file-safe form) afresh with its "Name" line: its path, empty when it cannot
  // be written.
  QString Open(const QString& folder, const QString& name);
  // Empty when the log was written whole, else why it ends short (a full disk): the lines after the
  // first write it refused are not in it.
  std::string Close();

  // The progress line on a terminal, rewritten in place: a message posted meanwhile takes a line of its
  // own above it. End leaves the last one standing on its line.
  void ShowProgress(const std::string& line);
  void EndProgress();

  // Drops the messages posted while it lives: a look-up whose failure the caller reports itself.
  class Muted {
   public:
    Muted() { ++Get().muted_; }
    ~Muted() { --Get().muted_; }
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;
  };

 private:
  void NoteFailure();  // under lock_, right after a write or close

  std::mutex lock_;
  std::ofstream file_;
  std::string cutShort_;  // why the log file ends short, empty while it is whole
  std::string progress_;  // the progress line shown, empty when none
  std::atomic<int> muted_{0};
};

// SIGINT and SIGTERM ask the process to stop; WaitForStop sleeps until then.
void InstallStopSignals();
bool StopRequested();
// How many SIGINT and SIGTERM have come.
int StopCount();
// The last of them that came, "SIGINT" or "SIGTERM".
const char* StopSignalName();
// True when a stop was asked within the time.
bool WaitForStop(int milliseconds);

class Host {
 public:
  // Checks that a KESTRAVA_ROOT given names a folder, sets the clock from KESTRAVA_NOW and starts the
  // library: false with a message on failure.
  bool Start(std::string& error);
  ScopewrightLibrary& Library() { return library_; }
  // After a run that left aborted nodes running: shuts the library down, which waits for the requests
  // those nodes still have in progress, a second at most. A SIGINT or SIGTERM beyond the count given, come
  // before or during the wait, ends the process at once.
  void Stop(int stops);

 private:
  ScopewrightLibrary library_;
};

// FILE.ksa as given (a path of this computer, or of this host on one of its drives) as a path of this
// computer; false with a message when it is neither.
bool DefinitionPath(const std::string& given, QString& path, std::string& error);
// Loads the definition: kExitDone, else the exit code with a message (kExitUsage for a path of no drive
// of this computer, kExitFailed for a file that is missing or not a definition). Warns on stderr when the
// name it holds is not its file's.
int LoadDefinition(const std::string& given, KesScopeAction& action, std::string& error);
// "computer NAME of the network root PATH (...)": where definitions and reports are looked for.
std::string NetworkPlace();
// A path of this computer as a path of this host, for the user to open; the path itself when it maps to
// none.
std::string HostPath(const QString& path);

const char16_t* W(const QString& text);
std::string S(const QString& text);
std::string S(const std::u16string& text);

}  // namespace kesconsole

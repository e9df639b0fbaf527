#include "console/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/timestamp.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/network/names.h"
#include "platform/tasks/schedule.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace kesconsole {

namespace {

// How long a shutdown waits for the requests of the aborted nodes that did not end.
constexpr std::chrono::seconds kStopWait{1};

std::atomic<bool> gStop{false};
std::atomic<int> gStops{0};
std::atomic<int> gStopSignal{0};
int gStopPipe[2] = {-1, -1};

void OnStopSignal(int signal) {
  gStopSignal.store(signal);
  gStop.store(true);
  gStops.fetch_add(1);
  const char byte = 's';
  [[maybe_unused]] const ssize_t written = ::write(gStopPipe[1], &byte, 1);
}

}  // namespace

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }
std::string S(const QString& text) { return text.toStdString(); }
std::string S(const std::u16string& text) { return kes::text::toUtf8(text); }

ConsoleLog& ConsoleLog::Get() {
  static ConsoleLog log;
  return log;
}

void ConsoleLog::Post(UINT level, const std::string& text) {
  if (muted_.load() > 0) return;
  const char* kind = level == MB_ICONERROR ? "Error" : level == MB_ICONWARNING ? "Warning" : "Info";
  std::lock_guard guard(lock_);
  if (progress_.empty()) {
    std::fprintf(stderr, "%s: %s\n", kind, text.c_str());
  } else {
    std::fprintf(stderr, "\r\x1b[K%s: %s\n%s", kind, text.c_str(), progress_.c_str());
  }
  std::fflush(stderr);
  if (file_.is_open()) {
    KESTIMESTAMP now;
    now.SetNow();
    file_ << kes::text::toUtf8(now.Format(u"%Y-%m-%d %H:%M:%S")) << '\t' << kind << "\t>\t" << text << '\n';
    file_.flush();
    NoteFailure();
  }
}

void ConsoleLog::NoteFailure() {
  if (!file_ && cutShort_.empty()) cutShort_ = errno ? std::strerror(errno) : "the write failed";
}

QString ConsoleLog::Open(const QString& folder, const QString& name) {
  const QString path = QStringLiteral("%1\\Console - %2.txt").arg(folder, Uxfiles::NormalizeNameForFile(name));
  std::filesystem::path file;
  if (!Uxfiles::FileExists(folder) && !Uxfiles::MakeDirectory(folder)) return {};
  if (Uxfiles::ResolvePath(path, file) != ERROR_SUCCESS) return {};
  std::lock_guard guard(lock_);
  file_.close();
  cutShort_.clear();
  file_.clear();
  file_.open(file, std::ios::binary | std::ios::trunc);
  if (!file_) return {};
  file_ << "Name   \t\t>\t" << name.toStdString() << '\n';
  file_.flush();
  NoteFailure();
  return path;
}

std::string ConsoleLog::Close() {
  std::lock_guard guard(lock_);
  if (file_.is_open()) {
    errno = 0;
    file_.close();
    NoteFailure();
  }
  file_.clear();
  return std::exchange(cutShort_, {});
}

void ConsoleLog::ShowProgress(const std::string& line) {
  std::lock_guard guard(lock_);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  progress_ = line;
}

void ConsoleLog::EndProgress() {
  std::lock_guard guard(lock_);
  if (progress_.empty()) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  progress_.clear();
}

void InstallStopSignals() {
  if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return gStop.load(); }

int StopCount() { return gStops.load(); }

const char* StopSignalName() { return gStopSignal.load() == SIGINT ? "SIGINT" : "SIGTERM"; }

bool WaitForStop(int milliseconds) {
  if (gStop.load()) return true;
  if (gStopPipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return gStop.load();
  }
  pollfd fd{gStopPipe[0], POLLIN, 0};
  while (::poll(&fd, 1, milliseconds) < 0 && errno == EINTR && !gStop.load()) {
  }
  return gStop.load();
}

std::string NetworkPlace() {
  const char* root = std::getenv("KESTRAVA_ROOT");
  return "computer " + S(kes::fs::computerName()) + " of the network root " + kes::fs::networkRoot().string() +
         (root && *root ? " (KESTRAVA_ROOT)" : " (the default; KESTRAVA_ROOT names another)");
}

bool Host::Start(std::string& error) {
  // The tests' stage to cancel at is read here with the rest, so a mistyped one is refused, not ignored.
  const kes::startup::Setting cancelAt{"KESTRAVA_CANCEL_AT", [](const std::string& value, std::string& why) {
                                         const bool digits = !value.empty() && value.size() <= 9 &&
                                                             value.find_first_not_of("0123456789") == std::string::npos;
                                         if (!digits) why = "is not a stage number";
                                         return digits;
                                       }};
  // A mistyped root or computer would otherwise become a new, empty one.
  if (kes::startup::checkEnvironment(error, kes::startup::Acts::kAsUser, {}, {cancelAt})) return false;
  kes::startup::sayWhenTheClockIsFrozen("kesconsole");
  if (const std::string dns = kes::network::dnsRecordsProblem(); !dns.empty())
    std::fprintf(stderr, "Warning: %s; its names and central servers are not used until it is mended\n", dns.c_str());
  // This computer's stores hold what the library starts from: stores that cannot be opened (a full disk)
  // stop the program here, said, rather than in the library.
  kes::machine::Machine computer;
  if (const DWORD rc = kes::machine::Machine::open({}, computer)) {
    error = "the stores of " + NetworkPlace() + " cannot be opened: " + S(kes::win32::systemMessage(rc));
    return false;
  }
  library_.Start([](UINT level, const std::string& text) { ConsoleLog::Get().Post(level, text); });
  return true;
}

void Host::Stop(int stops) {
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const auto start = std::chrono::steady_clock::now();
    while (!done.load()) {
      // The run has ended and its history is saved: what the aborted nodes still have in progress is
      // theirs to leave as a crash would, old or new.
      if (StopCount() > stops || std::chrono::steady_clock::now() - start > kStopWait) {
        std::fprintf(stderr, "Quit without waiting for the requests of the aborted nodes\n");
        std::fflush(nullptr);
        ::_exit(kExitFailed);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  library_.Shutdown();
  done.store(true);
  guard.join();
}

bool DefinitionPath(const std::string& given, QString& path, std::string& error) {
  const QString text = QString::fromStdString(given);
  const bool windows = text.size() >= 2 && (text[1] == u':' || text.startsWith(QStringLiteral("\\\\")));
  if (windows) {
    path = text;
    return true;
  }
  std::error_code ec;
  const std::filesystem::path host = std::filesystem::absolute(given, ec);
  const kes::fs::WindowsPathResult mapped = ec ? kes::fs::WindowsPathResult{ERROR_BAD_PATHNAME, {}} : kes::fs::toWindowsPath(host);
  if (!mapped) {
    error = "\"" + given + "\" is not on a drive of this computer (give \"C:\\...\" or a path under its drive_c folder)";
    return false;
  }
  path = kes::text::toQString(mapped.path);
  return true;
}

int LoadDefinition(const std::string& given, KesScopeAction& action, std::string& error) {
  QString path;
  if (!DefinitionPath(given, path, error)) return kExitUsage;
  if (!Uxfiles::FileExists(path)) {
    error = "cannot read \"" + given + "\": no such file on " + NetworkPlace();
    return kExitFailed;
  }
  if (std::filesystem::path host; Uxfiles::ResolvePath(path, host) == ERROR_SUCCESS) {
    std::error_code ec;
    if (std::filesystem::is_directory(host, ec)) {
      error = "cannot read \"" + given + "\": it is a folder; give a definition file (FILE.ksa) in it";
      return kExitFailed;
    }
  }
  const DWORD loaded = action.LoadReportObject(W(path), 1, 1, 0);
  if (loaded != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(loaded));
    const QString cause = action.LoadError();
    error = "cannot read \"" + given + "\": not a scope-action definition" +
            (cause.isEmpty() ? std::string() : ": " + cause.toStdString()) + " (" + code + ")";
    return kExitFailed;
  }
  action.setSAO_DefinitionFilePath(W(path));
  // A copied file keeps the name it was saved with, and the name is what the record, the reports and the
  // run lock go by: the copy would overwrite the original's.
  const QString file = path.mid(path.lastIndexOf(u'\\') + 1);
  const QString stem = file.endsWith(QStringLiteral(".ksa"), Qt::CaseInsensitive) ? file.chopped(4) : file;
  const QString name = action.getSAO_Name();
  if (stem.compare(Uxfiles::NormalizeNameForFile(name), Qt::CaseInsensitive) != 0)
    std::fprintf(stderr,
                 "Warning: \"%s\" holds the scope action named \"%s\": its record, reports and run lock are those "
                 "of \"%s\", shared with any other definition of that name\n",
                 S(file).c_str(), S(name).c_str(), S(name).c_str());
  return kExitDone;
}

std::string HostPath(const QString& path) {
  std::filesystem::path host;
  if (Uxfiles::ResolvePath(path, host) != ERROR_SUCCESS) return path.toStdString();
  return host.string();
}

}  // namespace kesconsole

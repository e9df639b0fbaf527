#include "core/trace.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "core/console.h"
#include "core/folders.h"
#include "core/profile.h"
#include "core/textutil.h"
#include "platform/fs/winpath.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace {

constexpr int kRetries = 10;
constexpr DWORD kTraceRetryMs = 1000;
constexpr DWORD kDebugRetryMs = 500;
constexpr int kLineRetries = 100;
constexpr DWORD kLineRetryMs = 100;

std::u16string TraceEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? kes::text::toUtf16(value) : std::u16string();
}

DWORD AppendToFile(const std::u16string& path, std::string_view bytes) {
  const kes::fs::PathResult mapped = MapWindowsPath(path);
  if (!mapped) return mapped.error;
  int fd = -1;
  if (const DWORD rc = kes::fs::openHostPath(mapped.path, O_WRONLY | O_APPEND | O_CREAT, 0644, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  DWORD result = ERROR_SUCCESS;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? kes::win32::errnoToWin32(errno) : ERROR_WRITE_FAULT;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

SYSTEMTIME LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), static_cast<WORD>(tm.tm_wday),
          static_cast<WORD>(tm.tm_mday),        static_cast<WORD>(tm.tm_hour),    static_cast<WORD>(tm.tm_min),
          static_cast<WORD>(tm.tm_sec),         0};
}

TraceHooks Defaults() {
  return {AppendToFile, [](DWORD ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }, LocalNow,
          ReadDebugTraceSwitch};
}

struct TraceState {
  std::mutex lock;
  TraceHooks hooks = Defaults();
  bool noticeSent = false;
  int debugSwitch = -1;  // not read yet
};

TraceState& State() {
  static TraceState state;
  return state;
}

TraceHooks Hooks() {
  std::lock_guard lock(State().lock);
  return State().hooks;
}

DWORD AppendWithRetries(const std::u16string& path, const std::u16string& line, DWORD pauseMs,
                        int retries = kRetries) {
  const TraceHooks hooks = Hooks();
  const std::string bytes = kes::text::toUtf8(line) + "\r\n";
  DWORD result = hooks.append(path, bytes);
  for (int retry = 0; retry < retries && result == ERROR_SHARING_VIOLATION; ++retry) {
    hooks.pause(pauseMs);
    result = hooks.append(path, bytes);
  }
  return result;
}

std::u16string SystemDriveOr(const char16_t* fallback) {
  const std::u16string drive = TraceEnv("SystemDrive");
  return drive.empty() ? fallback : drive;
}

std::u16string TraceFile(const std::u16string& folder, const char16_t* prefix) {
  return kes::text::formatW(u"%s\\%s_%s.txt", folder.c_str(), prefix, GetModuleBaseNameW().c_str());
}

}  // namespace

TraceHooks SetTraceHooks(TraceHooks hooks) {
  const TraceHooks defaults = Defaults();
  if (!hooks.append) hooks.append = defaults.append;
  if (!hooks.pause) hooks.pause = defaults.pause;
  if (!hooks.localTime) hooks.localTime = defaults.localTime;
  if (!hooks.readDebugSwitch) hooks.readDebugSwitch = defaults.readDebugSwitch;
  std::lock_guard lock(State().lock);
  std::swap(State().hooks, hooks);
  State().noticeSent = false;
  State().debugSwitch = -1;
  return hooks;
}

std::u16string BuildTraceLine(const SYSTEMTIME& t, const std::u16string& moduleWithId, const std::u16string& text) {
  const std::u16string when = kes::text::formatW(u"%u/%u/%u - %u:%u:%u", t.wMonth, t.wDay, t.wYear, t.wHour,
                                                 t.wMinute, t.wSecond);
  return kes::text::formatW(u"%s - %s #\t%s", when.c_str(), moduleWithId.c_str(), text.c_str());
}

std::u16string GetModuleBaseNameW() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return u"Kestrava";
  return kes::text::toUtf16(exe.filename().string());
}

std::u16string GetProcessModuleNameW() {
  return kes::text::formatW(u"%s_%u", GetModuleBaseNameW().c_str(), static_cast<unsigned>(::getpid()));
}

std::string GetProcessModuleName() { return kes::text::toUtf8(GetProcessModuleNameW()); }

std::u16string GetTempLogFolder() { return kes::text::formatW(u"%s\\%s", GetTempFolder().c_str(), u"KestrAVA_LOG"); }

std::u16string GetTempFolderW() {
  std::u16string folder = TraceEnv("TMP");
  if (folder.empty()) folder = TraceEnv("TEMP");
  return folder.empty() ? u"C:\\Windows\\Temp" : folder;
}

DWORD AppendTraceLine(const std::u16string& path, const std::u16string& line) {
  return AppendWithRetries(path, line, kTraceRetryMs);
}

retcode AppendTraceLineRc(const std::u16string& path, const std::u16string& line) {
  return retcode(AppendWithRetries(path, line, kDebugRetryMs));
}

void TraceLog(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(format, args);
  va_end(args);
}

void TraceLogV(const char16_t* format, va_list args) {
  const SYSTEMTIME now = Hooks().localTime();
  const std::u16string first = TraceFile(SystemDriveOr(u"C:"), u"KesLog");
  const std::u16string folder = GetTempLogFolder();
  const std::u16string second = TraceFile(folder, u"KesLog");
  const std::u16string text = kes::text::vformatW(format, args);
  if (text.empty()) return;
  const std::u16string line = BuildTraceLine(now, GetProcessModuleNameW(), text);
  if (AppendTraceLine(first, line) == ERROR_SUCCESS) return;
  DWORD result = AppendTraceLine(second, line);
  if (result == ERROR_PATH_NOT_FOUND)
    result = CreateDirectoryPath(folder) ? AppendTraceLine(second, line) : kes::win32::getLastError();
  if (result != ERROR_SUCCESS) {
    PostConsoleMessage(MB_ICONINFORMATION, kes::text::toQString(line));
    return;
  }
  {
    std::lock_guard lock(State().lock);
    if (State().noticeSent) return;
    State().noticeSent = true;
  }
  SendConsoleMessage(MB_ICONINFORMATION, u"Trace information will be saved under: %s", folder.c_str());
}

void DebugTrace(const char16_t* format, ...) {
  if (!IsDebugTraceEnabled()) return;
  va_list args;
  va_start(args, format);
  WriteTraceLineV(args, format);
  va_end(args);
}

void WriteTraceLine(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  WriteTraceLineV(args, format);
  va_end(args);
}

void WriteTraceLineV(va_list args, const char16_t* format) {
  const std::u16string text = CoreObjects::FormatWStringV(format, args);
  if (text.empty()) return;
  const std::u16string line = BuildTraceLine(Hooks().localTime(), GetProcessModuleNameW(), text);
  const std::u16string first = TraceFile(TraceEnv("SystemDrive"), u"Kes8Log");
  const std::u16string second = TraceFile(GetTempFolderW(), u"Kes8Log");
  const retcode firstResult = AppendTraceLineRc(first, line);
  const retcode secondResult = AppendTraceLineRc(second, line);
  if (firstResult.IsSuccess() || !secondResult.IsSuccess()) return;
  SendConsoleMsgLevel(1, u"Failed to save trace log: %s\n%s", first.c_str(), RetcodeMessage(firstResult).GetText());
  SendConsoleMsgLevel(1, u"Trace log has been saved under: %s", second.c_str());
}

bool IsDebugTraceEnabled() {
  std::function<bool()> read;
  {
    std::lock_guard lock(State().lock);
    if (State().debugSwitch >= 0) return State().debugSwitch != 0;
    read = State().hooks.readDebugSwitch;
  }
  const bool enabled = read();
  std::lock_guard lock(State().lock);
  if (State().debugSwitch < 0) State().debugSwitch = enabled;
  return State().debugSwitch != 0;
}

void TraceLogIfEnabled(const char16_t* format, ...) {
  if (!IsDebugTraceEnabled()) return;
  va_list args;
  va_start(args, format);
  TraceLogV(format, args);
  va_end(args);
}

DWORD AppendLineToFileWithRetry(const std::u16string& path, const std::u16string& text) {
  return AppendWithRetries(path, text, kLineRetryMs, kLineRetries);
}

// The diagnostic trace writers. Each call appends one line to plain text files in fixed places: the
// general trace (TraceLog) always, the debug trace (DebugTrace) only when the registry switch
// "EnableDebugTrace" is set, WriteTraceLine unconditionally. A file that can't be written is reported on
// the console. Every call opens, writes and closes its file; thread-safe.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

#include "core/retcode.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"

// What the writers touch outside the process, replaceable so tests control them.
struct TraceHooks {
  // One attempt to open a file (a Windows path) for appending and write the bytes; the Win32 code.
  std::function<DWORD(const std::u16string& path, std::string_view bytes)> append;
  // The wait between two attempts on a file another writer holds.
  std::function<void(DWORD ms)> pause;
  // The local time stamped on each line.
  std::function<SYSTEMTIME()> localTime;
  // The debug switch as stored (read once per process, or once per SetTraceHooks).
  std::function<bool()> readDebugSwitch;
};

// Installs hooks (empty members keep the defaults) and starts a fresh trace state: the one-time notice
// may be sent again and the debug switch is read again. Returns the previous hooks.
TraceHooks SetTraceHooks(TraceHooks hooks);

// "month/day/year - hour:minute:second - <module>_<pid> #\t<text>", no leading zeros.
std::u16string BuildTraceLine(const SYSTEMTIME& local, const std::u16string& moduleWithId,
                              const std::u16string& text);

// The running program's file name ("Kestrava" when it can't be read), and "<name>_<pid>".
std::u16string GetModuleBaseNameW();
std::u16string GetProcessModuleNameW();
std::string GetProcessModuleName();

// "<temp>\KestrAVA_LOG", the general trace's second place.
std::u16string GetTempLogFolder();
// The system's temporary folder, the debug trace's second place: TMP, else TEMP, else "C:\Windows\Temp".
std::u16string GetTempFolderW();

// Appends the line and CR LF. A file held by another writer (ERROR_SHARING_VIOLATION) is tried again up
// to 10 times, 1000 ms apart (AppendTraceLine) or 500 ms apart (AppendTraceLineRc, a kind-1 result).
DWORD AppendTraceLine(const std::u16string& path, const std::u16string& line);
retcode AppendTraceLineRc(const std::u16string& path, const std::u16string& line);

// The general trace: "<SystemDrive>\KesLog_<module>.txt", else "<temp log folder>\KesLog_<module>.txt".
void TraceLog(const char16_t* format, ...);
void TraceLogV(const char16_t* format, va_list args);

// The debug trace: both "<SystemDrive>\Kes8Log_<module>.txt" and "<system temp>\Kes8Log_<module>.txt".
void DebugTrace(const char16_t* format, ...);
void WriteTraceLine(const char16_t* format, ...);
void WriteTraceLineV(va_list args, const char16_t* format);

// The cached debug switch.
bool IsDebugTraceEnabled();

// The general trace (TraceLog's line and file), only while the debug switch is on.
void TraceLogIfEnabled(const char16_t* format, ...);

// Appends the text and a line break to a file (a Windows path). A file held by another writer
// (ERROR_SHARING_VIOLATION) is tried again every 100 ms, up to 100 times; any other error ends at once.
DWORD AppendLineToFileWithRetry(const std::u16string& path, const std::u16string& text);

// Short messages for the administrator's console. The host registers a receiver (the console window of
// the original platform); until it does, messages are broadcast, which here means nobody gets them.
// The receiver is called on the posting thread and must not block: posting never waits for a busy
// console. Thread-safe.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "platform/win32/types.h"

// Message levels, the values of the message-box icon flags.
constexpr UINT MB_ICONERROR = 16;
constexpr UINT MB_ICONWARNING = 48;
constexpr UINT MB_ICONINFORMATION = 64;

// Receives the level and the text in the ANSI code page (UTF-8 here).
using ConsoleReceiver = std::function<void(UINT level, const std::string& text)>;

// Replaces the receiver; an empty one goes back to broadcasting.
void SetConsoleReceiver(ConsoleReceiver receiver);

// A text of 256 characters or more goes as its first 252 characters and "...". Empty texts post nothing.
void PostConsoleMessage(UINT level, const QString& text);
// printf-style (platform/text/format.h), then PostConsoleMessage.
void SendConsoleMessage(UINT level, const char16_t* format, ...);
// Level 64; a narrow text of more than 254 bytes goes as its first 251 bytes (whole characters) and "...".
void SendConsoleMsg(const char16_t* format, ...);
// As SendConsoleMsg with level 64 for code 0, 48 for code 1 and 16 for any other code.
void SendConsoleMsgLevel(int code, const char16_t* format, ...);

#include "agent/central/servicelog.h"

#include "collectors/agentkeys.h"
#include "collectors/errortext.h"
#include "core/timestamp.h"
#include "core/trace.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace kes::agent::central {

std::u16string FormatServiceEventLine(const SYSTEMTIME& local, std::u16string_view program, std::u16string_view text) {
  const std::u16string name(program), body(text);
  return text::formatW(u"%u/%u/%u - %u:%u:%u - %s #\t%s", unsigned(local.wMonth), unsigned(local.wDay),
                       unsigned(local.wYear), unsigned(local.wHour), unsigned(local.wMinute),
                       unsigned(local.wSecond), name.c_str(), body.c_str());
}

DWORD WriteServiceEventLog(const machine::Machine& computer, std::u16string_view line, WORD type) {
  // The event's one string is held in a 1024-character buffer.
  std::u16string text(kes::text::wholeCharacters(line, 1023));
  return collectors::ReportAgentEvent(computer, type, kServiceEventCategory, kServiceEventId, {text});
}

void ReportServiceEvent(const machine::Machine& computer, WORD type, bool toEventLog, std::u16string_view text) {
  if (text.empty()) return;
  const std::u16string_view cut = kes::text::wholeCharacters(text, kServiceEventMaxText);
  KESTIMESTAMP now;
  now.SetNow();
  if (toEventLog)
    WriteServiceEventLog(computer, FormatServiceEventLine(now.GetSystemTime(), GetModuleBaseNameW(), cut), type);
}

std::u16string GetSystemErrorText(DWORD code) {
  if (win32::systemMessage(code).size() < 3) return text::formatW(u"Error 0x%X", code);
  return collectors::SystemMessageText(code);
}

}  // namespace kes::agent::central

// The agent's history lines from arbitrary text: login lines of every layout and remote-control lines.
// A line that reads as valid is written again and must read back to the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/loginhistory.h"
#include "platform/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string line =
      kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  Services::KCoS::Operator::OWinLoginEvent login;
  if (kes::collectors::ParseLoginHistoryRecord(line, login)) {
    const std::u16string written = kes::collectors::FormatUserHistoryRecord(login);
    Services::KCoS::Operator::OWinLoginEvent again;
    if (!kes::collectors::ParseLoginHistoryRecord(written, again) ||
        kes::collectors::FormatUserHistoryRecord(again) != written)
      std::abort();
  }
  Services::KCoS::Operator::ORCEvent report;
  if (kes::collectors::ParseRemoteControlRecord(line, report)) {
    const std::u16string written = kes::collectors::FormatRemoteControlRecord(report);
    Services::KCoS::Operator::ORCEvent again;
    if (!kes::collectors::ParseRemoteControlRecord(written, again) ||
        kes::collectors::FormatRemoteControlRecord(again) != written)
      std::abort();
  }
  kes::collectors::ParseHistoryTime(line);
  return 0;
}

// The alert texts from arbitrary input: a template expanded from a report whose texts come from the same
// bytes, the recipients list and the mail body. No address may carry a line break or an angle bracket,
// an expanded one-line text holds no line break, and a body over 1000 characters has no line over 998.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/sessions/alerts.h"
#include "fuzz/text_input.h"

namespace {

// The input's "\0"-separated parts, the missing ones empty.
std::vector<std::u16string> Parts(const std::u16string& text, std::size_t count) {
  std::vector<std::u16string> parts(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at <= text.size(); ++i) {
    const std::size_t end = std::min(text.find(u'\0', at), text.size());
    parts[i] = text.substr(at, end - at);
    at = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent::sessions;
  const std::u16string input = kes::fuzz::RawUtf16(data, size);
  const std::vector<std::u16string> parts = Parts(input, 5);

  Services::KCoS::Operator::ORCEvent event;
  event.SetconsUser(parts[1]);
  event.SetadminUser(parts[2]);
  event.SetadminMac(parts[3]);
  event.SetXtPtIn(parts[4]);
  event.SetstartTime(size > 0 ? data[0] * 100000000ULL : 0);
  event.SetendTime(size > 1 ? data[1] * 10000000ULL : 0);
  event.SetIsStealth(size > 2 && (data[2] & 1));
  std::u16string text = parts[0];
  ExpandAlertText(text, event, {u"PC01", size > 3 ? data[3] * 20000000ULL : 0});
  if (OneLine(text).find_first_of(u"\r\n") != std::u16string::npos) std::abort();

  std::vector<std::u16string> recipients;
  const bool found = ParseRecipientList(input, recipients);
  if (found == recipients.empty()) std::abort();
  for (const std::u16string& address : recipients)
    if (address.empty() || address.find_first_of(u"\r\n<>") != std::u16string::npos) std::abort();

  const std::u16string body = FormatBody(input);
  std::size_t converted = 0;  // the body's length before any cut: CRs dropped, LFs doubled
  for (const char16_t c : input) converted += c == u'\r' ? 0 : c == u'\n' ? 2 : 1;
  if (converted > 1000) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == u'\r' && i + 1 < body.size() && body[i + 1] == u'\n') {
        line = 0;
        ++i;
      } else if (++line > 998) {
        std::abort();
      }
    }
  }
  GetErrorText(static_cast<HRESULT>(size > 4 ? 0x80040200u + data[4] : 0));
  return 0;
}

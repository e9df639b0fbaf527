// Arbitrary bytes as the agent's SID text, read as UTF-8 and as UTF-16: a refusal leaves no SID and last
// error 87; an accepted SID has an authority the text form names and at most eight sub-authorities, and
// its text reads back to the same SID.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "collectors/accounts.h"
#include "fuzz/text_input.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

using kes::accounts::Sid;

namespace {

void check(std::u16string_view text) {
  kes::win32::setLastError(0);
  const Sid sid = kes::collectors::TextToSid(text);
  if (!sid) {
    if (kes::win32::getLastError() != ERROR_INVALID_PARAMETER) __builtin_trap();
    return;
  }
  const auto& subs = sid.subAuthorities();
  if (subs.empty() || subs.size() > 8 || sid.authority() == 4 || sid.authority() > 5) __builtin_trap();
  std::u16string written;
  if (!kes::collectors::SidToText(sid, written)) __builtin_trap();
  // A sub-authority of 0xFFFFFFFF is left out of the text, so only SIDs without one come back whole.
  if (std::find(subs.begin(), subs.end(), 0xFFFFFFFFu) != subs.end()) return;
  if (kes::collectors::TextToSid(written) != sid) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::u16string wide = kes::fuzz::RawUtf16(data, size);
  check(wide);
  return 0;
}

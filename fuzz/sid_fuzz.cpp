// Arbitrary bytes as SID text (narrow and wide) and as a SID's byte form: a refusal leaves no SID, and
// whatever is accepted goes back to the same SID through its canonical text and its bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/text_input.h"
#include "platform/accounts/sid.h"

using kes::accounts::Sid;

namespace {

void roundTrip(const Sid& sid) {
  Sid again;
  if (Sid::parse(sid.text(), again) != ERROR_SUCCESS || again != sid) __builtin_trap();
  Sid fromBytes;
  if (Sid::fromBytes(sid.bytes(), fromBytes) != ERROR_SUCCESS || fromBytes != sid) __builtin_trap();
  if (sid.subAuthorities().size() > Sid::kMaxSubAuthorities || sid.authority() > Sid::kMaxAuthority) __builtin_trap();
  if (const Sid domain = sid.domain(); domain && !domain.isDomainOf(sid)) __builtin_trap();
}

void check(DWORD err, const Sid& sid) {
  if (err == ERROR_SUCCESS) {
    if (sid.empty()) __builtin_trap();
    roundTrip(sid);
  } else if (err != ERROR_INVALID_SID || !sid.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sid sid;
  check(Sid::parse(std::string_view(reinterpret_cast<const char*>(data), size), sid), sid);

  const std::u16string wide = kes::fuzz::RawUtf16(data, size);
  check(Sid::parse(std::u16string_view(wide), sid), sid);

  const std::span<const BYTE> bytes(data, size);
  const DWORD err = Sid::fromBytes(bytes, sid);
  check(err, sid);
  if (err == ERROR_SUCCESS && sid.bytes() != std::vector<BYTE>(bytes.begin(), bytes.end())) __builtin_trap();
  return 0;
}

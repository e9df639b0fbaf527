// Drives an agent's side of the logon in-process, past the key exchange: a client on loopback runs the
// real header and exchange with PC01's server (a copy of the fixture network, gss-ntlmssp behind the
// reader) and then sends the input's tokens under the exchange's keys. Bit 0 of the first byte chooses
// how they are made.
// Clear: the rest is up to three tokens, each a 16-bit length and its bytes, sent as they are.
// Set: an honest SPNEGO NEGOTIATE (its flags XORed with the next four bytes) and, for the server's
// challenge, an AUTHENTICATE of PC01's Administrator (bit 1: the right password; bit 2: no domain; bit 3:
// bare instead of SPNEGO) with the NTLMv2 response computed, then spoiled by the rest of the input: pairs
// of a 16-bit offset into the message and a byte XORed there; with bit 4 the last pair's offset is
// where the message is cut instead. The server must end every logon with a verdict and never crash;
// only an honest message with the right password logs on, as the Administrator.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/protocol/ntlmusers.h"
#include "agent/protocol/server.h"
#include "agent/protocol/socket.h"
#include "agent/protocol/tests/ntlm_spelling.h"
#include "core/textutil.h"
#include "platform/accounts/logonbrake.h"

// gss-ntlmssp keeps a few bytes of every logon it accepts, so every input would stop the world for a leak
// check that finds only its: leaks are the other targets' to find.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace kes::agent;
namespace spelled = kes::agent::testing::spelled;

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

// A copy of the fixture network served as PC01, removed when the process ends; the brake stands aside so
// that every input reaches the reader and the package.
void Setup() {
  char pattern[] = "/tmp/kes-logon-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  Root() = pattern;
  std::error_code ec;
  std::filesystem::copy(KES_TEST_NETWORK, Root(), std::filesystem::copy_options::recursive, ec);
  if (ec) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
  });
  const std::filesystem::path users = Root() / "ntlm-users";
  if (WriteNtlmUsers(users, CollectNtlmUsers(Root())) != 0) std::abort();
  ::setenv("KESTRAVA_ROOT", Root().c_str(), 1);
  ::setenv("KESTRAVA_COMPUTERNAME", "PC01", 1);
  ::setenv("NTLM_USER_FILE", users.c_str(), 1);
  ::setenv("KESTRAVA_LOGON_BRAKE", "1000000,0", 1);
  UseOwnNtlmUsers(u"PC01");
}

CTalkServer_SSocket& Listener(std::uint16_t& port) {
  static std::uint16_t listening = 0;
  static CTalkServer_SSocket* listener = [] {
    Setup();
    auto* server = new CTalkServer_SSocket;
    NetworkCom::ONetConnector connector;
    connector.SetAddress(u"127.0.0.1");
    connector.SetBindChoice(2);
    connector.SetListenPort(0);
    if (!server->Listen(connector).IsSuccess()) std::abort();
    listening = server->Socket()->LocalPort();
    return server;
  }();
  port = listening;
  return *listener;
}

bool IsMarker(const std::vector<std::uint8_t>& m) {
  return m.size() == kMarkerSize && (std::memcmp(m.data(), kSspiResult, kMarkerSize) == 0 ||
                                     std::memcmp(m.data(), kSspiFailed, kMarkerSize) == 0);
}

// The client's side: the header and the exchange, then the tokens. Gives the server's verdict, or 1
// when none came.
std::int32_t RunClient(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  KesSocket2 socket;
  socket.OfferKeyExchange(true);
  NetworkCom::ONetConnector target;
  target.SetAddress(u"127.0.0.1");
  target.SetInt32("napn", port);
  if (!socket.Connect(target, 1, 5000).IsSuccess()) return 1;
  std::vector<std::uint8_t> message;
  if (socket.ReadMsg(message, 5000) != 0 || !KesSocket2::IsKeyShare(message)) return 1;
  if (socket.AnswerKeyExchange(message, 5000) != 0 || socket.ReadMsg(message, 5000) != 0) return 1;
  const auto send = [&](const spelled::Octets& token) {
    return socket.SendMsg(token.data(), static_cast<std::uint32_t>(token.size()), 0) == 0;
  };
  // The server's next message: a token (true), or its verdict.
  std::int32_t verdict = 1;
  const auto answer = [&]() {
    if (socket.ReadMsg(message, 5000) != 0) return false;
    if (!IsMarker(message)) return true;
    std::vector<std::uint8_t> status;
    if (socket.ReadMsg(status, 5000) == 0 && status.size() == 4) verdict = static_cast<std::int32_t>(spelled::Get32(status.data()));
    return false;
  };
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if (!(mode & 1)) {
    for (int i = 0; i < 3 && size >= 2; ++i) {
      const std::size_t length = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
      if (!send(spelled::Octets(data + 2, data + 2 + length))) break;
      data += 2 + length;
      size -= 2 + length;
      if (!answer()) return verdict;
    }
    return verdict;
  }
  std::uint32_t flags = spelled::kClientFlags;
  if (size >= 4) {
    flags ^= spelled::Get32(data);
    data += 4;
    size -= 4;
  }
  const bool bare = mode & 8;
  const spelled::Octets negotiate = spelled::Negotiate(flags);
  if (!send(bare ? negotiate : spelled::SpnegoInit(negotiate)) || !answer()) return verdict;
  spelled::Challenge challenge;
  if (!spelled::ReadChallenge(message, challenge)) return verdict;
  spelled::Octets authenticate = spelled::Authenticate(
      challenge, {mode & 4 ? u"" : u"PC01", u"Administrator", mode & 2 ? u"Admin#PC01" : u"guess",
                  spelled::Spelling::kHonest});
  for (std::size_t at = 0; at + 3 <= size; at += 3) {
    const std::size_t offset = data[at] | data[at + 1] << 8;
    if ((mode & 16) && at + 6 > size) {
      authenticate.resize(std::min(authenticate.size(), offset));
      break;
    }
    if (offset < authenticate.size()) authenticate[offset] ^= data[at + 2];
  }
  if (!send(bare ? authenticate : spelled::SpnegoResponse(authenticate))) return verdict;
  while (answer()) {
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::uint16_t port = 0;
  CTalkServer_SSocket& listener = Listener(port);
  std::int32_t verdict = 1;
  std::thread client([&] { verdict = RunClient(port, data, size); });
  std::unique_ptr<CTalkServer_SSocket> accepted;
  if (listener.AcceptSocket(accepted).IsSuccess()) {
    const retcode rc = accepted->Authenticate({2000, 2000, 5000});
    // A logon is PC01's Administrator's, and only his right password in an honest message makes one.
    const std::u16string& client = accepted->ClientName();
    const std::size_t slash = client.rfind(u'\\');
    const std::u16string domain = slash == std::u16string::npos ? u"" : client.substr(0, slash);
    const std::u16string user = slash == std::u16string::npos ? client : client.substr(slash + 1);
    if (rc.IsSuccess() && (!CoreObjects::EqualsNoCaseW(user, u"Administrator") ||
                           !(domain.empty() || CoreObjects::EqualsNoCaseW(domain, u"PC01"))))
      std::abort();
  }
  client.join();
  accepted.reset();
  const bool honest = (data[0] & 1) && (data[0] & 2);
  if (verdict == 0 && !honest) std::abort();
  return 0;
}

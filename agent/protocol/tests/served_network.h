// Test support: a copy of the fixture network served as one computer, with gss-ntlmssp's user file
// written from it, and a peer that starts the handshake by hand.
#pragma once

#include <optional>

#include "agent/protocol/ntlmusers.h"
#include "loopback.h"
#include "platform/testing/network_root.h"
#include "transport/sspi.h"

namespace kes::agent::testing {

class ServedNetworkTest : public kes::testing::NetworkRootTest {
 protected:
  void Serve(const char* computer) {
    computer_.emplace("KESTRAVA_COMPUTERNAME", computer);
    users_ = root_ / "ntlm-users";
    ASSERT_EQ(WriteNtlmUsers(users_, CollectNtlmUsers(root_)), 0u);
    ntlm_.emplace("NTLM_USER_FILE", users_.string());
  }
  void TearDown() override {
    NetworkCom::Sspi::SspiTesting::HidePackage(u"Negotiate", false);
    ntlm_.reset();
    computer_.reset();
    NetworkRootTest::TearDown();
  }

  std::filesystem::path users_;
  std::optional<kes::testing::ScopedEnv> computer_, ntlm_;
};

// A client past the header (unencrypted) that has read the package name; the SSPI messages are the test's.
inline std::unique_ptr<KesSocket2> PastHeader(std::uint16_t port) {
  auto client = std::make_unique<KesSocket2>();
  std::vector<std::uint8_t> package;
  EXPECT_TRUE(client->Connect(Target(port), 0, 5000).IsSuccess());
  EXPECT_EQ(client->ReadMsg(package, 5000), 0u);
  return client;
}

}  // namespace kes::agent::testing

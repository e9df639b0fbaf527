// File transfers that name another session, served in this process as PC01 with the helpers of this build:
// a helper that does not give the connection back in step within the agent's wait leaves the connection
// ended with no answer on it; one that never gets it leaves the client's stream in step for the answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/helpers/proxy.h"
#include "agent/host/helperroutes.h"
#include "agent/host/server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "platform/accounts/token.h"
#include "platform/testing/temp_root.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

constexpr std::int32_t kPatsConsole = 1;

class TransferHandOverTest : public AgentHarnessTest {
 protected:
  // Ten times the longest wait a test gives the agent.
  static constexpr int kHangGuardMs = 50000;

  void SetUp() override {
    AgentHarnessTest::SetUp();
    kes::accounts::setServiceProcess(true);
    pc01_ = Open(u"PC01");
  }
  void TearDown() override {
    server_.reset();
    dispatcher_.reset();
    proxy_.reset();
    programs_.reset();
    kes::accounts::setServiceProcess(false);
    AgentHarnessTest::TearDown();
  }
  // PC01's requests served here, its helpers the programs in `programs`, a transfer waiting limitMs on one.
  void Serve(const std::filesystem::path& programs, DWORD limitMs) {
    programs_.emplace("KESTRAVA_PROGRAM_DIR", programs.string());
    proxy_ = std::make_unique<helpers::KesServerUIProxy>(pc01_);
    dispatcher_ = std::make_unique<host::AgentDispatcher>(pc01_);
    host::RegisterHelperRoutes(*dispatcher_, *proxy_, pc01_, limitMs);
    server_ = std::make_unique<host::RequestServer>(*dispatcher_, [] { return 0; });
    DWORD error = 0;
    ASSERT_TRUE(server_->StartListeners(error)) << error;
  }
  std::unique_ptr<AgentClient> Connected() {
    auto client = std::make_unique<AgentClient>();
    client->SetTimeout(kHangGuardMs);
    EXPECT_EQ(client->Connect(u"127.0.0.1", server_->Port(), AgentCipher::kNone, LogonFor(u"PC01", Account::Administrator)),
              0);
    return client;
  }
  static KesCSFrame Transfer(std::int32_t id, const std::u16string& path) {
    KesCSFrame frame;
    frame.ID = id;
    frame.session = kPatsConsole;
    frame.AddDataString(std::u16string_view(path));
    return frame;
  }
  static void SendChunk(AgentClient& client, const std::string& payload) {
    std::vector<std::uint8_t> message(4 + payload.size());
    StoreU32(message.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), message.begin() + 4);
    ASSERT_EQ(client.Socket()->SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0), 0u);
  }
  // A message as the chunk stream carries it: a count, then that many bytes.
  static bool IsChunk(const std::vector<std::uint8_t>& message) {
    return message.size() >= 4 && LoadU32(message.data()) == message.size() - 4;
  }
  std::filesystem::path Drive() const { return root_ / "hosts" / "PC01" / "drive_c"; }

  kes::testing::ScopedEnv computerName_{"KESTRAVA_COMPUTERNAME", "PC01"};
  kes::machine::Machine pc01_;
  std::optional<kes::testing::ScopedEnv> programs_;
  std::unique_ptr<helpers::KesServerUIProxy> proxy_;
  std::unique_ptr<host::AgentDispatcher> dispatcher_;
  std::unique_ptr<host::RequestServer> server_;
};

// The client stops halfway: a download's first chunk is never acknowledged, an upload's end never comes.
// The helper holds the connection past the agent's wait; what it or the agent would send next belongs to
// no stream the client can follow, so nothing more comes and the connection ends.
TEST_F(TransferHandOverTest, AHelperHeldPastTheWaitEndsTheConnectionWithoutAnAnswer) {
  std::ofstream(Drive() / "Big", std::ios::binary) << std::string(4u << 20, 'b');
  Serve(KES_PROGRAM_DIR, 5000);
  for (const std::int32_t id : {96, 84}) {
    SCOPED_TRACE(id);
    auto client = Connected();
    KesCSFrame request = Transfer(id, id == 96 ? u"C:\\Big" : u"C:\\Upload");
    ASSERT_EQ(client->SendFrame(request), 0u);
    if (id == 84) SendChunk(*client, "first part");
    std::vector<std::uint8_t> message;
    std::size_t chunks = 0;
    DWORD read = 0;
    while ((read = client->Socket()->ReadMsg(message, kHangGuardMs)) == 0) {
      ASSERT_TRUE(IsChunk(message)) << "a frame came on the chunk stream, " << message.size() << " bytes";
      ++chunks;
    }
    EXPECT_NE(read, static_cast<DWORD>(ERROR_TIMEOUT)) << "the connection never ended (a hang guard, ten times the "
                                                          "agent's wait)";
    // The download's one chunk shows the helper had the connection: an agent that ended it first would
    // leave none.
    EXPECT_EQ(chunks, id == 96 ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(Drive() / "Upload"));
  }
}

// Without a helper program the transfer never leaves the agent: the client's download still gets the end
// of its stream, its upload's chunks are read through their end, and the next request is answered next.
TEST_F(TransferHandOverTest, ATransferNoHelperTakesKeepsTheStreamInStep) {
  const std::filesystem::path none = root_ / "no-programs";
  std::filesystem::create_directories(none);
  Serve(none, 1000);
  const DWORD notFound = 0x80070000u | helpers::kHelperNotFound;
  auto client = Connected();
  // 96: the end marker alone, then the failure.
  KesCSFrame download = Transfer(96, u"C:\\Windows\\win.ini");
  ASSERT_EQ(client->SendFrame(download), 0u);
  std::vector<std::uint8_t> end;
  ASSERT_EQ(client->Socket()->ReadMsg(end, kHangGuardMs), 0u);
  ASSERT_EQ(end.size(), 4u);
  EXPECT_EQ(LoadU32(end.data()), 0u);
  KesCSFrame answer;
  ASSERT_EQ(client->ReadFrame(answer), 0u);
  EXPECT_EQ(answer.ID, 96);
  EXPECT_EQ(answer.resultCode, notFound);
  // 84: three chunks and the end, then the version request: two answers, in that order.
  KesCSFrame upload = Transfer(84, u"C:\\Upload");
  ASSERT_EQ(client->SendFrame(upload), 0u);
  for (const char* part : {"one", "two", "three"}) SendChunk(*client, part);
  SendChunk(*client, "");
  KesCSFrame version;
  version.ID = 3;
  ASSERT_EQ(client->SendFrame(version), 0u);
  ASSERT_EQ(client->ReadFrame(answer), 0u);
  EXPECT_EQ(answer.ID, 84);
  EXPECT_EQ(answer.resultCode, notFound);
  ASSERT_EQ(client->ReadFrame(answer), 0u);
  EXPECT_EQ(answer.ID, 3);
  EXPECT_EQ(answer.resultCode, 0u);
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Upload"));
}

}  // namespace

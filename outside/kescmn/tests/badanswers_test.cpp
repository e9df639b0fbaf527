// The agent tools against a fake agent that answers with what a test scripts (the server half of the
// agent protocol): a truncated process blob, a console relay length of 0xFFFFFFFF or of an odd count, and
// a file chunk whose count is above its payload. Each gives an error in the model, with no crash and no
// partial local file.
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/host/testing/fake_agent.h"
#include "agent/protocol/bytes.h"
#include "outside/kescmn/filetransfermodel.h"
#include "outside/kescmn/rcmdmodel.h"
#include "outside/kescmn/taskmanagermodel.h"
#include "outside/kescmn/tests/agenttool_fixture.h"
#include "records/inventoryrecords.h"

namespace fs = std::filesystem;
using kes::agent::CTalkServerConnection;
using kes::agent::KesCSFrame;

namespace {

using kes::agent::testing::FakeAgent;

class BadAnswersTest : public kes::testing::AgentToolTest {
 protected:
  // The fake agent serves as PC01, so PC01's administrator logs on to it.
  void SetUp() override {
    AgentToolTest::SetUp();
    computer_.emplace("KESTRAVA_COMPUTERNAME", "PC01");
  }
  void TearDown() override {
    computer_.reset();
    AgentToolTest::TearDown();
  }
  std::optional<kes::testing::ScopedEnv> computer_;

  // A computer of its own at the fake agent's port (FAKE1, FAKE2 ...), reached as PC01's administrator.
  Kescmn::AgentToolTarget Fake(const FakeAgent& agent) {
    const std::string name = "FAKE" + std::to_string(++fakes_);
    std::ofstream(root_ / "addresses", std::ios::app) << name << " 127.0.0.1:" << agent.Port() << "\n";
    KesCredentials::KESCRED_REALM realm;
    realm.csComputer = QString::fromStdString(name);
    KesCredentials::KESCREDENTIALS credential;
    credential.csDomain = "PC01";
    credential.csUser = "Administrator";
    credential.csPassword = "Admin#PC01";
    EXPECT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), 0);
    credentials_.push_back(realm.csComputer);
    return Target(kes::text::toUtf16(name));
  }
  int fakes_ = 0;
};

TEST_F(BadAnswersTest, ATruncatedProcessBlobIsAnErrorAndTheTableStaysAsItWas) {
  std::atomic<int> mode{0};
  FakeAgent agent([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    const std::uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 0: a size above the bytes sent; 1: the size right but the blob cut short.
    answer.AddDataUInt(mode == 0 ? 4096u : 10u);
    answer.AddDataBinary(bytes, sizeof bytes);
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(agent.Listening());
  CKesTaskManagerModel model(Fake(agent), false);
  for (int m : {0, 1}) {
    mode = m;
    EXPECT_EQ(model.Open(), static_cast<HRESULT>(0x8007000Du)) << m;
    EXPECT_TRUE(model.Error().contains("0x8007000D", Qt::CaseInsensitive)) << model.Error().toStdString();
    EXPECT_TRUE(model.Processes().empty());
  }
  model.Close();
}

TEST_F(BadAnswersTest, ARelayLengthOfAllOnesOrAnOddCountEndsTheSessionWithAMessage) {
  for (const std::uint32_t length : {0xFFFFFFFFu, 7u}) {
    FakeAgent agent([&](CTalkServerConnection& c, KesCSFrame& request) {
      KesCSFrame answer;
      answer.ID = request.ID;
      FakeAgent::Answer(c, answer);
      std::uint32_t ready = 0;
      c.ReadBytes(&ready, 4);
      const std::uint8_t hello[] = {'h', 0, 'i', 0};
      std::uint8_t header[8];
      kes::agent::StoreU32(header, 3);
      kes::agent::StoreU32(header + 4, 4);
      c.SendBytes(header, 4);
      c.SendBytes(header + 4, 4);
      c.SendBytes(hello, 4);
      kes::agent::StoreU32(header + 4, length);
      c.SendBytes(header, 4);
      c.SendBytes(header + 4, 4);
      c.SendBytes(hello, 4);
      std::uint8_t rest[4];
      c.ReadBytes(rest, 4);  // until the client goes
    });
    ASSERT_TRUE(agent.Listening());
    CRCMD_Model model(Fake(agent), QString(), QString());
    ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
    ASSERT_TRUE(WaitFor([&] { return model.GetState() == CRCMD_Model::State::Failed; })) << length;
    EXPECT_EQ(model.Output(), "hi");
    EXPECT_TRUE(model.Error().contains(length == 7 ? "odd length" : "more than the 1 MiB")) << model.Error().toStdString();
    model.Close();
  }
}

// The console's password goes only with the account it logs on: without one the agent has no use for it,
// and it would leave unguarded by the link's secrecy check.
TEST_F(BadAnswersTest, AConsolePasswordGoesOnlyWithTheAccountItIsFor) {
  std::mutex lock;
  std::vector<std::u16string> sent;  // each console request's password item
  FakeAgent agent([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (request.ID == 101) {
      std::lock_guard hold(lock);
      sent.push_back(request.GetDataStringByName(u"pwd"));
      answer.SetWin32Result(ERROR_ACCESS_DENIED);
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(agent.Listening());
  Kescmn::AgentToolTarget target = Fake(agent);
  for (const QString& account : {QString(), QStringLiteral("Administrator")}) {
    target.secondPart = account;
    CRCMD_Model model(target, QString(), QString());
    EXPECT_EQ(model.Start(QStringLiteral("Typed#Pw")), E_ACCESSDENIED) << model.Error().toStdString();
  }
  std::lock_guard hold(lock);
  EXPECT_EQ(sent, (std::vector<std::u16string>{u"", u"Typed#Pw"}));
}

TEST_F(BadAnswersTest, AChunkCountAboveItsPayloadFailsTheDownloadAndLeavesNoLocalFile) {
  FakeAgent agent([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (request.ID == 95) {
      Services::KCoS::Operator::OFTReceiveInfo info;
      info.SetIsDir(false);
      info.SetSize(1000);
      answer.AddDataObject(info, u"inf");
      FakeAgent::Answer(c, answer);
      return;
    }
    std::uint8_t chunk[14] = {};
    kes::agent::StoreU32(chunk, 1000);
    c.Send(chunk, sizeof chunk, 0);
    std::vector<std::uint8_t> ack;
    c.Receive(ack);
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(agent.Listening());
  const fs::path local = root_ / "local";
  fs::create_directories(local);
  FileTransfer::CFileTransferModel model(Fake(agent), QString::fromStdString(local.string()));
  ASSERT_TRUE(model.StartDownload("data.bin")) << model.Error().toStdString();
  ASSERT_TRUE(WaitFor([&] { return !model.Busy(); }));
  EXPECT_TRUE(model.Error().contains("0x8007000D", Qt::CaseInsensitive)) << model.Error().toStdString();
  EXPECT_TRUE(fs::is_empty(local));
}

TEST_F(BadAnswersTest, ListedNamesThatReachBeyondTheFolderAreShownEscapedAndNeverActedOn) {
  // What the agent lists, and how the pane shows it (empty: as it is).
  const struct {
    std::u16string listed;
    QString shown;
  } names[] = {
      {u"../escaped.txt", "..%2Fescaped.txt"},
      {u"sub/dir/planted.desktop", "sub%2Fdir%2Fplanted.desktop"},
      {u"..\\up.txt", "..%5Cup.txt"},
      {u"C:evil.txt", "C%3Aevil.txt"},
      {u"bell\u0007.txt", "bell%07.txt"},
      {u". .", "%2E %2E"},
      {u"ok.txt", ""},
  };
  std::mutex lock;
  std::vector<std::int32_t> asked;  // the commands beyond the listing
  FakeAgent agent([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (request.ID == 100) {
      CoreObjects::ODataObjectList list;
      for (const auto& n : names) {
        Services::KCoS::Operator::OFileSystemObject entry;
        entry.SetName(n.listed);
        entry.SetIsDir(false);
        entry.SetSize(5);
        list.AddTail(entry);
      }
      answer.AddDataObjectList(list, u"inf");
      FakeAgent::Answer(c, answer);
      return;
    }
    {
      std::lock_guard hold(lock);
      asked.push_back(request.ID);
    }
    if (request.ID == 95) {
      Services::KCoS::Operator::OFTReceiveInfo info;
      info.SetIsDir(false);
      info.SetSize(5);
      answer.AddDataObject(info, u"inf");
    } else if (request.ID == 96) {
      std::uint8_t chunk[9] = {};
      kes::agent::StoreU32(chunk, 5);
      std::memcpy(chunk + 4, "hello", 5);
      c.Send(chunk, sizeof chunk, 0);
      std::vector<std::uint8_t> ack;
      c.Receive(ack);
      std::uint8_t end[4] = {};
      c.Send(end, sizeof end, 0);
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(agent.Listening());
  const fs::path outside = root_ / "files";
  const fs::path local = outside / "chosen";
  fs::create_directories(local);
  FileTransfer::CFileTransferModel model(Fake(agent), QString::fromStdString(local.string()));
  ASSERT_EQ(model.RefreshRemote(), 0) << model.Error().toStdString();
  ASSERT_EQ(model.RemoteEntries().size(), std::size(names));
  for (const auto& n : names) {
    const QString listed = QString::fromUtf16(n.listed.data(), static_cast<qsizetype>(n.listed.size()));
    const QString shown = n.shown.isEmpty() ? listed : n.shown;
    const auto found = std::find_if(model.RemoteEntries().begin(), model.RemoteEntries().end(),
                                    [&](const FileTransfer::FileEntry& e) { return e.name == shown; });
    ASSERT_NE(found, model.RemoteEntries().end()) << shown.toStdString();
    EXPECT_EQ(found->refused, !n.shown.isEmpty()) << shown.toStdString();
    if (!found->refused) continue;
    // Neither the name as listed nor as shown is downloaded or deleted.
    for (const QString& name : {listed, shown}) {
      EXPECT_FALSE(model.StartDownload(name)) << name.toStdString();
      EXPECT_TRUE(model.Error().contains("0x8007007B", Qt::CaseInsensitive)) << model.Error().toStdString();
      EXPECT_EQ(model.DeleteRemote(name), static_cast<HRESULT>(0x8007007Bu)) << name.toStdString();
    }
  }
  // A local name the agent would read as a path is not uploaded.
  std::ofstream(local / "a\\b.txt") << "x";
  std::ofstream(local / "d:e.txt") << "x";
  EXPECT_FALSE(model.StartUpload("a\\b.txt"));
  EXPECT_FALSE(model.StartUpload("d:e.txt"));
  {
    std::lock_guard hold(lock);
    EXPECT_TRUE(asked.empty()) << asked.front();
  }
  // The plain name still comes down, into the chosen folder only.
  ASSERT_TRUE(model.StartDownload("ok.txt")) << model.Error().toStdString();
  ASSERT_TRUE(WaitFor([&] { return !model.Busy(); }));
  EXPECT_TRUE(model.Error().isEmpty()) << model.Error().toStdString();
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(outside))
    found.push_back(fs::relative(entry.path(), outside).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"chosen", "chosen/a\\b.txt", "chosen/d:e.txt", "chosen/ok.txt"}));
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
}

}  // namespace

namespace {

TEST(FileTransferNames, OnlyOnePlainNameIsAFileName) {
  const struct {
    QString name;
    bool plain;
    QString escaped;
  } cases[] = {
      {"report.txt", true, "report.txt"},
      {"50% off.txt", true, "50%25 off.txt"},
      {"..hidden", true, "..hidden"},
      {QString::fromUtf16(u"nul\0.txt", 8), false, "nul%00.txt"},
      {"tab\t.txt", false, "tab%09.txt"},
      {"del\x7F", false, "del%7F"},
      {"a/b", false, "a%2Fb"},
      {"a\\b", false, "a%5Cb"},
      {"C:", false, "C%3A"},
      {"..", false, "%2E%2E"},
      {"...", false, "%2E%2E%2E"},
      {". ", false, "%2E "},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTransfer::CFileTransferModel::IsPlainFileName(c.name), c.plain) << c.name.toStdString();
    EXPECT_EQ(FileTransfer::CFileTransferModel::EscapedName(c.name), c.escaped) << c.name.toStdString();
  }
}

// A failure's text names the code once, after the system's text where there is one.
TEST(AgentErrorText, NamesTheCodeOnce) {
  for (const std::uint32_t code : {0x80070005u, 0x8007052Eu, 0x8009030Cu, 0x8007000Du, 0x80072AFFu}) {
    const QString text = Kescmn::AgentErrorText(static_cast<HRESULT>(code));
    const QString number = QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
    EXPECT_EQ(text.count(number, Qt::CaseInsensitive), 1) << text.toStdString();
    EXPECT_GT(text.size(), number.size()) << text.toStdString();
  }
}

}  // namespace

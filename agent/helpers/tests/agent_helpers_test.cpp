// A real agent as PC01 with its helpers: pat at the console (session 1) and helpdesk in an RDP session
// logged on before the agent starts. Routing of the helper rows, the run-as file requests and the file
// transfers, in answers, effects on PC01's drive and journal actors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/pc01_agent.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/messagebudget.h"
#include "collectors/files.h"
#include "core/timestamp.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/processes/processes.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/await.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

constexpr char16_t kHelpersPatSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1000";
// Journal actors: the acting token's SID.
constexpr char16_t kSystem[] = u"S-1-5-18";
constexpr char16_t kAdministrator[] = u"S-1-5-21-1004336348-1177238915-682003330-500";
constexpr char16_t kHelpdesk[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";

std::u16string U(const std::string& s) { return kes::text::toUtf16(s); }

class AgentHelpersTest : public Pc01AgentTest {
 protected:
  void SetUp() override {
    Pc01AgentTest::SetUp();
    kes::accounts::TokenPtr token;
    ASSERT_EQ(kes::accounts::logonUser(pc_, u"helpdesk", u".", u"Help#2012", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp#0";
    ASSERT_EQ(kes::sessions::Sessions(pc_).logon(request, rdp_), 0u);
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  }
  void Connect(AgentClient& client, Account account) {
    ASSERT_EQ(harness_->Connect(client, u"PC01", account), 0);
  }
  KesCSFrame Call(AgentClient& client, KesCSFrame request) {
    KesCSFrame answer;
    EXPECT_EQ(client.Call(request, answer), 0u);
    return answer;
  }
  static KesCSFrame Request(std::int32_t id, std::int32_t session) {
    KesCSFrame frame;
    frame.ID = id;
    frame.session = session;
    return frame;
  }
  // pat's cap set to three and all three places taken by connections handed to his helper: a fourth logon
  // is refused.
  void HandPatsThreePlacesToHisHelper(std::vector<std::unique_ptr<AgentClient>>& handed) {
    ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
    ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", 3), 0u);
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
    for (int i = 0; i < 3; ++i) {
      handed.push_back(std::make_unique<AgentClient>());
      Connect(*handed.back(), Account::PlainUser);
      ASSERT_EQ(Call(*handed.back(), Request(48, 1)).resultCode, 0u) << i;
    }
    AgentClient fourth;
    ASSERT_EQ(harness_->Connect(fourth, u"PC01", Account::PlainUser), static_cast<HRESULT>(0x80070047u));
  }
  std::filesystem::path Drive() const { return root_ / "hosts" / "PC01" / "drive_c"; }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }
  // The actor of the first journal entry since seq whose op and arguments match.
  std::u16string ActorOf(std::int64_t since, std::u16string_view op, std::u16string_view argument) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(since, entries), 0u);
    for (const auto& e : entries)
      if (e.op == op && e.args.find(argument) != std::u16string::npos) return e.actor;
    return u"(none)";
  }

  // Whether any journal entry since seq names the text in its key or arguments.
  bool Journalled(std::int64_t since, std::u16string_view text) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(since, entries), 0u);
    for (const auto& e : entries)
      if (e.args.find(text) != std::u16string::npos) return true;
    return false;
  }
  // 84: a file's bytes to the agent; the answer's result.
  std::uint32_t Upload(AgentClient& client, std::int32_t session, const std::u16string& path, const std::string& content) {
    std::filesystem::path local = root_ / "upload-source";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << content;
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    KesCSFrame upload = Request(84, session);
    upload.AddDataString(std::u16string_view(path));
    EXPECT_EQ(client.SendFrame(upload), 0u);
    EXPECT_EQ(client.SendFile(fd), 0);
    ::close(fd);
    KesCSFrame answer;
    EXPECT_EQ(client.ReadFrame(answer), 0u);
    std::filesystem::remove(local);
    return answer.resultCode;
  }
  // A remote session whose user has no shell left: nobody to act as, so its user helper is the agent's.
  DWORD NoUserSession() {
    kes::accounts::TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(pc_, u"Administrator", u".", u"Admin#PC01", LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    kes::sessions::LogonRequest request;
    request.token = token;
    request.station = u"RDP-Tcp#9";
    DWORD id = 0;
    EXPECT_EQ(kes::sessions::Sessions(pc_).logon(request, id), 0u);
    kes::sessions::SessionRecord record;
    EXPECT_EQ(kes::sessions::Sessions(pc_).query(id, record), 0u);
    EXPECT_EQ(kes::sessions::Sessions(pc_).endShell(record.shellPid), 0u);
    return id;
  }

  DWORD rdp_ = 0;
};

TEST_F(AgentHelpersTest, HelperRowsReachTheHelperOfTheirSessionAndKind) {
  AgentClient admin, plain;
  Connect(admin, Account::Administrator);
  Connect(plain, Account::PlainUser);
  const std::u16string rdp = U(std::to_string(rdp_));
  struct Case {
    std::int32_t id, session;
    std::u16string identity;
  } cases[] = {
      {45, 1, u"1|1|S-1-5-18"},
      {154, -1, u"1|1|S-1-5-18"},
      {58, 1, u"1|501|" + std::u16string(kHelpersPatSid)},
      {4, static_cast<std::int32_t>(rdp_), rdp + u"|" + rdp + u"|S-1-5-18"},
      {34, 1, u"1|1|S-1-5-18"},
      {57, -1, u"1|501|" + std::u16string(kHelpersPatSid)},
  };
  for (const Case& c : cases) {
    const KesCSFrame answer = Call(admin, Request(c.id, c.session));
    EXPECT_EQ(answer.resultCode, 0u) << c.id;
    EXPECT_EQ(answer.GetDataString(0), c.identity) << c.id;
  }
  // helpdesk's user helper carries helpdesk's token.
  const KesCSFrame user = Call(admin, Request(58, static_cast<std::int32_t>(rdp_)));
  EXPECT_TRUE(user.GetDataString(0).starts_with(rdp + u"|" + U(std::to_string(500 + rdp_)) + u"|S-1-5-21-"));
  // Administrator rows refuse a plain user with raw 5; others serve him.
  for (std::int32_t id : {31, 32, 57, 34, 35, 39}) {
    const KesCSFrame refused = Call(plain, Request(id, 1));
    EXPECT_EQ(refused.resultCode, 5u) << id;
    EXPECT_TRUE(refused.Items().empty());
  }
  EXPECT_EQ(Call(plain, Request(38, 1)).GetDataString(0), u"1|1|S-1-5-18");
  // No such session, and a notice to every session.
  EXPECT_EQ(Call(admin, Request(45, 42)).resultCode, 0x80070520u);
  const std::int64_t since = LastSeq();
  KesCSFrame notice = Request(16, -1);
  notice.AddDataUInt(1);
  EXPECT_EQ(Call(admin, notice).resultCode, 0u);
  std::size_t journalled = 0;
  for (int i = 0; i < 500 && journalled < 2; ++i) {
    std::vector<kes::machine::JournalEntry> entries;
    pc_.journal().entries(since, entries);
    journalled = 0;
    for (const auto& e : entries) journalled += e.op == u"EnvironmentChange";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(journalled, 2u);
}

TEST_F(AgentHelpersTest, AConnectionHandedToAHelperIsServedThereAfterwards) {
  AgentClient admin;
  Connect(admin, Account::Administrator);
  // pat's user helper serves the connection, as its client.
  const std::u16string served = u"1|501|" + std::u16string(kAdministrator);
  const KesCSFrame answer = Call(admin, Request(48, 1));
  EXPECT_EQ(answer.resultCode, 0u);
  EXPECT_EQ(answer.GetDataString(0), served);
  // pat's helper answers now: 45, which the agent sends to the system helper, and 3, which it does not know.
  EXPECT_EQ(Call(admin, Request(45, 1)).GetDataString(0), served);
  const KesCSFrame unknown = Call(admin, Request(3, -1));
  EXPECT_EQ(unknown.ID, 0);
  EXPECT_EQ(unknown.resultCode, 1u);
  EXPECT_EQ(admin.Close(), 0u);
  // The agent still serves new connections.
  AgentClient again;
  Connect(again, Account::Administrator);
  EXPECT_EQ(Call(again, Request(3, -1)).GetDataString(0), u"8.05.04");
}

// A helper reads a handed-over connection's messages as the agent does: a plain user's message beyond his
// cap ends his connection before it is read, while an administrator's of the same size is answered, and
// the helper goes on serving.
TEST_F(AgentHelpersTest, AHelperEndsAPlainUsersMessageBeyondHisCap) {
  const struct {
    Account account;
    bool answered;
  } cases[] = {{Account::PlainUser, false}, {Account::Administrator, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered ? "administrator" : "plain user");
    AgentClient client;
    Connect(client, c.account);
    ASSERT_EQ(Call(client, Request(48, 1)).resultCode, 0u);
    KesCSFrame large = Request(3, -1), answer;
    large.AddDataString(std::u16string((kes::agent::kPlainUserMaxMessage >> 1) + (64u << 10), u'x'));
    client.SendFrame(large, false);  // the helper may end the connection before the message is all sent
    EXPECT_EQ(client.ReadFrame(answer) == 0, c.answered);
    if (c.answered) {
      EXPECT_EQ(answer.resultCode, 1u);
    }
    AgentClient again;
    Connect(again, c.account);
    ASSERT_EQ(Call(again, Request(48, 1)).resultCode, 0u);
    EXPECT_EQ(Call(again, Request(3, -1)).resultCode, 1u);
  }
}

// A run-as file request: "params" with the operation's keys and its "runasMode".
KesCSFrame RunAs(std::int32_t id, std::int32_t session, std::int32_t type, const char* key, const std::u16string& path,
                 std::u16string user = {}, std::u16string password = {}) {
  Services::KCoS::Operator::ORunAsMode mode;
  mode.SetRunAsType(type);
  mode.SetRunAsUser(user);
  mode.SetRunAsPassword(password);
  CoreObjects::ODataObject params;
  params.SetStringW(key, path);
  params.SetObject("runasMode", mode);
  KesCSFrame frame;
  frame.ID = id;
  frame.session = session;
  frame.AddDataObject(params, u"params");
  return frame;
}

TEST_F(AgentHelpersTest, RunAsRequestsActAsTheChosenIdentityWhereTheyRun) {
  AgentClient admin, plain;
  Connect(admin, Account::Administrator);
  Connect(plain, Account::PlainUser);
  struct Case {
    const char* name;
    AgentClient* client;
    std::int32_t session, type;
    std::u16string user, password;
    std::uint32_t result;
    std::u16string actor;  // of the folder's creation; empty: nothing made
  } cases[] = {
      {"T0Own", &admin, -1, 0, {}, {}, 0, kSystem},
      {"T0Other", &admin, 1, 0, {}, {}, 0, kSystem},
      {"T0Plain", &plain, -1, 0, {}, {}, 0x80070005u, {}},
      // pat may not write there: the helper acts as pat, not as the agent.
      {"T1Console", &admin, -1, 1, {}, {}, 0x80070005u, {}},
      {"T1Rdp", &admin, static_cast<std::int32_t>(rdp_), 1, {}, {}, 0, kHelpdesk},
      {"T1Plain", &plain, 1, 1, {}, {}, 0x80070005u, {}},
      {"T2Own", &plain, -1, 2, {}, {}, 0x80070005u, {}},
      {"T2Other", &plain, static_cast<std::int32_t>(rdp_), 2, {}, {}, 0x80070005u, {}},
      {"T2AdminOther", &admin, 1, 2, {}, {}, 0, kAdministrator},
      {"T3Own", &plain, -1, 3, u"helpdesk", u"Help#2012", 0, kHelpdesk},
      {"T3Other", &admin, 1, 3, u"PC01\\helpdesk", u"Help#2012", 0, kHelpdesk},
      {"T3Wrong", &admin, -1, 3, u"helpdesk", u"nope", 0x8007052Eu, {}},
      {"T7", &admin, -1, 7, {}, {}, 0x80070057u, {}},
  };
  for (const Case& c : cases) {
    const std::u16string path = u"C:\\RunAs\\" + U(c.name);
    const std::int64_t since = LastSeq();
    const KesCSFrame answer = Call(*c.client, RunAs(29, c.session, c.type, "srcPath", path, c.user, c.password));
    EXPECT_EQ(answer.resultCode, c.result) << c.name;
    const bool made = std::filesystem::is_directory(Drive() / "RunAs" / c.name);
    EXPECT_EQ(made, !c.actor.empty()) << c.name;
    if (made) {
      EXPECT_EQ(ActorOf(since, u"mkdir", U(c.name)), c.actor) << c.name;
    }
  }
  // Existence and counts, in the agent and in a helper.
  std::filesystem::create_directories(Drive() / "Count" / "Sub");
  for (const char* f : {"Count/a.txt", "Count/b.log", "Count/Sub/c.txt"}) std::ofstream(Drive() / f) << "x";
  for (std::int32_t session : {-1, 1}) {
    KesCSFrame count = RunAs(97, session, 0, "localPath", u"C:\\Count");
    EXPECT_EQ(Call(admin, count).GetDataInt(0), 2) << session;
    KesCSFrame exists = RunAs(25, session, 2, "localPath", u"%SystemDrive%\\Count");
    const KesCSFrame answer = Call(plain, exists);
    EXPECT_EQ(answer.resultCode, 0u);
    EXPECT_EQ(answer.GetDataInt(0), 1) << session;
  }
}

// A "params" record, or the "runasMode" within it, cut short loses the identity asked for: read as
// type 0 it would run as the agent. Nothing runs.
TEST_F(AgentHelpersTest, ARunAsRequestWhoseRecordIsCutShortRunsNothing) {
  AgentClient admin;
  Connect(admin, Account::Administrator);
  const auto bytesOf = [](const CoreObjects::ODataObject& bag) {
    const CoreObjects::OMemObject image = bag.Serialize();
    return std::string(reinterpret_cast<const char*>(image.Bytes()), image.GetSize());
  };
  const auto cut = [](std::string bytes) { return bytes.substr(0, bytes.size() - 2); };
  struct Case {
    const char* name;
    bool cutParams, cutMode;
  } cases[] = {{"Params", true, false}, {"NestedMode", false, true}};
  for (const Case& c : cases) {
    // The type goes last, where a cut takes it.
    Services::KCoS::Operator::ORunAsMode mode;
    mode.SetRunAsUser(u"");
    mode.SetRunAsType(2);
    std::string modeBytes = bytesOf(mode);
    if (c.cutMode) modeBytes = cut(modeBytes);
    CoreObjects::OMemObject modeImage;
    modeImage.SetData(modeBytes.data(), modeBytes.size());
    CoreObjects::ODataObject nested;
    nested.Deserialize(modeImage);
    CoreObjects::ODataObject params;
    params.SetStringW("srcPath", u"C:\\RunAs\\Cut" + U(c.name));
    params.SetObject("runasMode", nested);
    std::string paramsBytes = bytesOf(params);
    if (c.cutParams) paramsBytes = cut(paramsBytes);
    KesCSFrame request;
    request.ID = 29;
    request.session = -1;
    request.AddDataBinary(paramsBytes.data(), paramsBytes.size(), u"params");
    EXPECT_EQ(Call(admin, request).resultCode, 0x80070057u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Drive() / "RunAs" / (std::string("Cut") + c.name))) << c.name;
  }
}

TEST_F(AgentHelpersTest, AHelpersAnswerReachesTheClientAsItCame) {
  // Helpers that answer every request with codes of their own: a plain 1 in session 1's system helper, an
  // HRESULT of another facility in session 1's helper under a token (pat's, or the client's for a transfer).
  ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
  AgentHarness::Options options;
  options.environment["KESTRAVA_KESSRVUI_TEST"] = "answer:1@1,answer:2147500037@501";
  ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
  AgentClient admin;
  Connect(admin, Account::Administrator);
  KesCSFrame prepare = Request(95, 1);
  prepare.AddDataString(u"C:\\");
  KesCSFrame receive = Request(83, 1);
  receive.AddDataString(u"C:\\Up\\new");
  for (int i = 0; i < 5; ++i) receive.AddDataUInt(0);
  KesCSFrame missing = Request(95, -1);
  missing.AddDataString(u"C:\\None");
  struct Case {
    const char* name;
    KesCSFrame request;
    std::uint32_t result;
  } cases[] = {
      {"MkdirSystemHelper", RunAs(29, 1, 0, "srcPath", u"C:\\Helper"), 1u},
      {"CountSystemHelper", RunAs(97, 1, 0, "localPath", u"C:\\"), 1u},
      {"ListSystemHelper", RunAs(100, 1, 0, "localPath", u"C:\\"), 1u},
      {"ExistsUserHelper", RunAs(25, 1, 1, "localPath", u"C:\\"), 0x80004005u},
      {"PrepareClientHelper", prepare, 0x80004005u},
      {"ReceiveClientHelper", receive, 0x80004005u},
      {"SessionRequest", Request(45, 1), 1u},
      // What the agent answers itself keeps its own form.
      {"MkdirInTheAgent", RunAs(29, -1, 0, "srcPath", u"C:\\Agent"), 0u},
      {"MissingInTheAgent", missing, 0x80070002u},
  };
  for (const Case& c : cases) {
    const KesCSFrame answer = Call(admin, c.request);
    EXPECT_EQ(answer.resultCode, c.result) << c.name;
    EXPECT_EQ(answer.ID, c.request.ID) << c.name;
    EXPECT_EQ(answer.frameType, 1) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Helper"));
  EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Agent"));
}

// Writes one chunk message as the client's SendFile would, with a count of its own.
void SendChunk(AgentClient& client, std::uint32_t count, const std::string& payload) {
  std::vector<std::uint8_t> message(4 + payload.size());
  StoreU32(message.data(), count);
  std::copy(payload.begin(), payload.end(), message.begin() + 4);
  ASSERT_EQ(client.Socket()->SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0), 0u);
}

int TempFile(const std::string& content, std::filesystem::path& path) {
  path = std::filesystem::temp_directory_path() / ("kes-transfer-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AgentHelpersTest, FileTransfersInTheAgentAndThroughAHelper) {
  AgentClient admin;
  Connect(admin, Account::Administrator);
  std::filesystem::create_directories(Drive() / "Up");
  std::ofstream(Drive() / "Up" / "report") << "previous";
  std::ofstream(Drive() / "Up" / "report.tmp") << "the user's own";

  // 83: exists without the flag; a size equal to the free space; a creation test that passes.
  {
    KesCSFrame exists = Request(83, -1);
    exists.AddDataString(u"C:\\Up\\report");
    for (int i = 0; i < 5; ++i) exists.AddDataUInt(0);
    EXPECT_EQ(Call(admin, exists).resultCode, 0x80070050u);
    std::uint64_t free = 0;
    ASSERT_EQ(kes::collectors::GetDiskFreeSpace(pc_, u"C:\\Up", free), 0u);
    KesCSFrame full = Request(83, -1);
    full.AddDataString(u"C:\\Up\\new");
    full.AddDataUInt(0);
    full.AddDataUInt(static_cast<std::uint32_t>(free));
    full.AddDataUInt(static_cast<std::uint32_t>(free >> 32));
    full.AddDataUInt(0);
    full.AddDataUInt(0);
    EXPECT_EQ(Call(admin, full).resultCode, 0x80070070u);
    KesCSFrame fits = full;
    fits.SetDataUInt(2, 10);
    fits.SetDataUInt(3, 0);
    EXPECT_EQ(Call(admin, fits).resultCode, 0u);
    EXPECT_FALSE(std::filesystem::exists(Drive() / "Up" / "new"));
  }
  // 95: a folder and a file.
  {
    KesCSFrame folder = Request(95, -1);
    folder.AddDataString(u"C:\\Up\\");
    const KesCSFrame answer = Call(admin, folder);
    EXPECT_EQ(answer.resultCode, 0u);
    CoreObjects::ODataObject bag;
    ASSERT_TRUE(answer.GetDataObjectByName(u"inf", bag));
    const Services::KCoS::Operator::OFTReceiveInfo info(bag);
    EXPECT_TRUE(info.GetIsDir());
    EXPECT_EQ(info.GetDirObjs().GetCount(), 2);
    KesCSFrame file = Request(95, -1);
    file.AddDataString(u"C:\\Up\\report");
    const KesCSFrame fileAnswer = Call(admin, file);
    ASSERT_TRUE(fileAnswer.GetDataObjectByName(u"inf", bag));
    EXPECT_FALSE(Services::KCoS::Operator::OFTReceiveInfo(bag).GetIsDir());
    EXPECT_EQ(Services::KCoS::Operator::OFTReceiveInfo(bag).GetSize(), 8u);
    KesCSFrame missing = Request(95, -1);
    missing.AddDataString(u"C:\\Up\\none");
    const KesCSFrame missingAnswer = Call(admin, missing);
    EXPECT_EQ(missingAnswer.resultCode, 0x80070002u);
    EXPECT_TRUE(missingAnswer.Items().empty());
  }
  // 96 for a missing file: the end of the stream alone, then the open error.
  {
    KesCSFrame missing = Request(96, -1);
    missing.AddDataString(u"C:\\Up\\none");
    ASSERT_EQ(admin.SendFrame(missing), 0u);
    std::vector<std::uint8_t> chunk;
    ASSERT_EQ(admin.Socket()->ReadMsg(chunk, 10000), 0u);
    ASSERT_EQ(chunk.size(), 4u);
    EXPECT_EQ(LoadU32(chunk.data()), 0u);
    KesCSFrame answer;
    ASSERT_EQ(admin.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.resultCode, 0x80070002u);
  }
  // 84 with the three times, in the agent's session and through session rdp's helper.
  for (std::int32_t session : {-1, static_cast<std::int32_t>(rdp_)}) {
    const std::string content = "uploaded " + std::to_string(session);
    std::filesystem::path local;
    const int fd = TempFile(content, local);
    KesCSFrame upload = Request(84, session);
    upload.AddDataString(u"C:\\Up\\report");
    const std::uint64_t created = 129000000000000000ull, written = 129100000000000000ull, accessed = 129200000000000000ull;
    for (std::uint64_t t : {created, written, accessed}) {
      upload.AddDataUInt(static_cast<std::uint32_t>(t));
      upload.AddDataUInt(static_cast<std::uint32_t>(t >> 32));
    }
    ASSERT_EQ(admin.SendFrame(upload), 0u);
    EXPECT_EQ(admin.SendFile(fd), 0);
    ::close(fd);
    KesCSFrame answer;
    ASSERT_EQ(admin.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u) << session;
    // The times first: reading the file moves its access time.
    FILETIME w{}, a{}, c{};
    ASSERT_EQ(kes::collectors::GetFileTimes(pc_, u"C:\\Up\\report", w, &a, &c), 0u);
    EXPECT_EQ(std::uint64_t(w.dwHighDateTime) << 32 | w.dwLowDateTime, written);
    EXPECT_EQ(std::uint64_t(a.dwHighDateTime) << 32 | a.dwLowDateTime, accessed);
    EXPECT_EQ(std::uint64_t(c.dwHighDateTime) << 32 | c.dwLowDateTime, created);
    EXPECT_EQ(ReadAll(Drive() / "Up" / "report"), content);
    EXPECT_EQ(ReadAll(Drive() / "Up" / "report.tmp"), "the user's own");
    std::filesystem::remove(local);

    // 96 of the same file back to the client.
    KesCSFrame download = Request(96, session);
    download.AddDataString(u"C:\\Up\\report");
    ASSERT_EQ(admin.SendFrame(download), 0u);
    const std::filesystem::path back = root_ / "downloaded";
    const int out = ::open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(admin.ReceiveFile(out), 0);
    ::close(out);
    ASSERT_EQ(admin.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    EXPECT_EQ(ReadAll(back), content);
  }
  // Chunks that fail midway (a count above its payload) keep the previous content.
  for (std::int32_t session : {-1, static_cast<std::int32_t>(rdp_)}) {
    const std::string before = ReadAll(Drive() / "Up" / "report");
    KesCSFrame upload = Request(84, session);
    upload.AddDataString(u"C:\\Up\\report");
    ASSERT_EQ(admin.SendFrame(upload), 0u);
    SendChunk(admin, 5, "parti");
    SendChunk(admin, 100, "short");
    KesCSFrame answer;
    ASSERT_EQ(admin.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.resultCode, 0x8007000Du) << session;
    EXPECT_EQ(ReadAll(Drive() / "Up" / "report"), before);
    EXPECT_EQ(ReadAll(Drive() / "Up" / "report.tmp"), "the user's own");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Drive() / "Up")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
  }
}

// A failed upload, in the agent and through a helper: one whose file cannot be made still reads its
// chunks, so the connection answers the next request; one that fails midway leaves no new file behind.
TEST_F(AgentHelpersTest, AFailedUploadLeavesNoFileAndTheConnectionInStep) {
  AgentClient admin;
  Connect(admin, Account::Administrator);
  std::filesystem::create_directories(Drive() / "Up" / "folder");
  struct Case {
    const char16_t* path;
    std::uint32_t secondCount;  // the second chunk's count: 0 ends the file, more than its bytes breaks it
    DWORD result;
  } cases[] = {{u"C:\\Up\\folder", 0, 0x80070005u}, {u"C:\\Up\\fresh", 100, 0x8007000Du}};
  for (std::int32_t session : {-1, static_cast<std::int32_t>(rdp_)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kes::text::toUtf8(c.path) + " " + std::to_string(session));
      KesCSFrame upload = Request(84, session);
      upload.AddDataString(c.path);
      ASSERT_EQ(admin.SendFrame(upload), 0u);
      SendChunk(admin, 5, "parti");
      SendChunk(admin, 5, "al by");
      SendChunk(admin, c.secondCount, "tes");
      KesCSFrame answer;
      ASSERT_EQ(admin.ReadFrame(answer), 0u);
      EXPECT_EQ(answer.resultCode, c.result);
      EXPECT_FALSE(std::filesystem::exists(Drive() / "Up" / "fresh"));
      EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Up" / "folder"));
      KesCSFrame describe = Request(95, -1);
      describe.AddDataString(u"C:\\Up\\folder");
      const KesCSFrame next = Call(admin, describe);
      EXPECT_EQ(next.ID, 95);
      EXPECT_EQ(next.resultCode, 0u);
    }
  }
}

// A transfer that names another session runs in that session's helper as the client: pat, refused in
// C:\Program Files in the agent's session, is refused there whichever session he names, and an
// administrator's upload through a helper is his own, not SYSTEM's.
TEST_F(AgentHelpersTest, NamingAnotherSessionLendsATransferNoRights) {
  AgentClient admin, plain;
  Connect(admin, Account::Administrator);
  Connect(plain, Account::PlainUser);
  for (std::int32_t session : {-1, 1, static_cast<std::int32_t>(rdp_)}) {
    SCOPED_TRACE(session);
    const std::u16string name = u"by-pat-" + U(std::to_string(session + 1));
    const std::int64_t since = LastSeq();
    EXPECT_EQ(Upload(plain, session, u"C:\\Program Files\\" + name, "pat's"), 0x80070005u);
    KesCSFrame prepare = Request(83, session);
    prepare.AddDataString(u"C:\\Program Files\\" + name);
    for (int i = 0; i < 5; ++i) prepare.AddDataUInt(0);
    EXPECT_EQ(Call(plain, prepare).resultCode, 0x80070005u);
    EXPECT_FALSE(std::filesystem::exists(Drive() / "Program Files" / kes::text::toUtf8(name)));
    EXPECT_FALSE(Journalled(since, name));
  }
  const std::int64_t since = LastSeq();
  EXPECT_EQ(Upload(admin, static_cast<std::int32_t>(rdp_), u"C:\\Program Files\\by-admin", "admin's"), 0u);
  EXPECT_EQ(ReadAll(Drive() / "Program Files" / "by-admin"), "admin's");
  EXPECT_EQ(ActorOf(since, u"create", u"by-admin"), kAdministrator);
}

// Command 48 hands the connection to a session's user helper only for the client's own session (or an
// administrator's request), and the helper serves it as the client: never as the session's user, nor as
// the agent where nobody is logged on.
TEST_F(AgentHelpersTest, AHandedOverConnectionIsServedAsItsClient) {
  const DWORD empty = NoUserSession();
  std::filesystem::create_directories(Drive() / "Precious");
  std::ofstream(Drive() / "Precious" / "ledger.txt") << "figures";
  // pat into helpdesk's session, or one where nobody is logged on: raw 5, and the agent still serves him.
  for (DWORD session : {rdp_, empty}) {
    AgentClient plain;
    Connect(plain, Account::PlainUser);
    const KesCSFrame refused = Call(plain, Request(48, static_cast<std::int32_t>(session)));
    EXPECT_EQ(refused.resultCode, 5u) << session;
    EXPECT_TRUE(refused.Items().empty()) << session;
    EXPECT_EQ(Call(plain, Request(3, -1)).GetDataString(0), u"8.05.04") << session;
  }
  // pat into his own session: served, as pat, whatever identity he asks for.
  {
    AgentClient plain;
    Connect(plain, Account::PlainUser);
    EXPECT_EQ(Call(plain, Request(48, 1)).GetDataString(0), u"1|501|" + std::u16string(kHelpersPatSid));
    const std::int64_t since = LastSeq();
    for (std::int32_t type : {0, 1, 2}) {
      EXPECT_EQ(Call(plain, RunAs(29, -1, type, "srcPath", u"C:\\Program Files\\ByPat")).resultCode, 0x80070005u) << type;
      EXPECT_EQ(Call(plain, RunAs(26, -1, type, "localPath", u"C:\\Precious\\ledger.txt")).resultCode, 0x80070005u)
          << type;
    }
    EXPECT_FALSE(std::filesystem::exists(Drive() / "Program Files" / "ByPat"));
    EXPECT_EQ(ReadAll(Drive() / "Precious" / "ledger.txt"), "figures");
    EXPECT_FALSE(Journalled(since, u"ByPat"));
    EXPECT_FALSE(Journalled(since, u"ledger"));
  }
  // An administrator into helpdesk's session, and into the one without a user: what he does is his own.
  for (DWORD session : {rdp_, empty}) {
    AgentClient admin;
    Connect(admin, Account::Administrator);
    const KesCSFrame answer = Call(admin, Request(48, static_cast<std::int32_t>(session)));
    EXPECT_EQ(answer.resultCode, 0u) << session;
    EXPECT_TRUE(answer.GetDataString(0).ends_with(kAdministrator)) << session;
    const std::u16string name = u"ByAdmin" + U(std::to_string(session));
    const std::int64_t since = LastSeq();
    EXPECT_EQ(Call(admin, RunAs(29, -1, 2, "srcPath", u"C:\\Program Files\\" + name)).resultCode, 0u) << session;
    EXPECT_EQ(ActorOf(since, u"mkdir", name), kAdministrator) << session;
  }
}

// What the agent keeps for administrators stays theirs on a connection it handed to a helper: pat, served
// there in his own session, shuts the computer down no more than the agent lets him; an administrator's
// handed connection still does.
TEST_F(AgentHelpersTest, AHandedOverConnectionKeepsTheAgentsAdministratorCommands) {
  struct Case {
    Account account;
    DWORD result;
    bool down;
  } const cases[] = {{Account::PlainUser, 5u, false}, {Account::Administrator, 0u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.account));
    AgentClient client;
    Connect(client, c.account);
    ASSERT_EQ(Call(client, Request(48, 1)).resultCode, 0u);
    Services::KCoS::Operator::OPowerActionSettings settings;
    settings.SetActType(1);
    settings.SetMsgTxt(u"Going down");
    KesCSFrame power = Request(43, -1);
    power.AddDataObject(settings, u"inf");
    EXPECT_EQ(Call(client, power).resultCode, c.result);
    kes::power::PowerRecord record;
    ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
    EXPECT_EQ(record.state != kes::power::PowerState::On || record.pending, c.down);
  }
}

// A command the agent serves no client is none a helper serves on a connection the agent handed it: the
// window list and the past-session notice, asked there by pat or an administrator, are answered as the
// agent answers a command it does not serve, and nothing is noted.
TEST_F(AgentHelpersTest, AHandedOverConnectionServesNoCommandTheAgentLacks) {
  for (const Account account : {Account::PlainUser, Account::Administrator}) {
    SCOPED_TRACE(static_cast<int>(account));
    AgentClient client;
    Connect(client, account);
    ASSERT_EQ(Call(client, Request(48, 1)).resultCode, 0u);
    const std::int64_t since = LastSeq();
    for (const std::int32_t id : {55, 59}) {
      const KesCSFrame answer = Call(client, Request(id, -1));
      EXPECT_EQ(answer.resultCode, 1u) << id;
      EXPECT_TRUE(answer.Items().empty()) << id;
    }
    std::vector<kes::machine::JournalEntry> entries;
    ASSERT_EQ(pc_.journal().entries(since, entries), 0u);
    for (const auto& e : entries) EXPECT_NE(e.op, u"PastSessionNotification");
  }
}

// A network logon reaches only the computer that made it: PC01's administrator writes, copies, deletes
// and reads nothing of SRV01 through PC01's agent, in the agent or through a helper, while a path of
// PC01's own by its UNC name still works.
TEST_F(AgentHelpersTest, ANetworkLogonReachesNoOtherComputer) {
  const std::filesystem::path srv = root_ / "hosts" / "SRV01" / "drive_c";
  std::ofstream(srv / "keep.txt") << "SRV01's";
  std::ofstream(Drive() / "local.txt") << "PC01's";
  AgentClient admin;
  Connect(admin, Account::Administrator);
  for (std::int32_t session : {-1, static_cast<std::int32_t>(rdp_)}) {
    SCOPED_TRACE(session);
    EXPECT_EQ(Upload(admin, session, u"\\\\SRV01\\C$\\review-unc.txt", "unc"), 0x80070005u);
    KesCSFrame describe = Request(95, session);
    describe.AddDataString(u"\\\\SRV01\\C$\\keep.txt");
    EXPECT_EQ(Call(admin, describe).resultCode, 0x80070005u);
    const struct {
      std::int32_t id;
      const char* key;
      const char16_t* path;
    } runAs[] = {{29, "srcPath", u"\\\\SRV01\\C$\\made"},
                 {26, "localPath", u"\\\\SRV01\\C$\\keep.txt"},
                 {100, "localPath", u"\\\\SRV01\\C$"}};
    for (const auto& r : runAs)
      EXPECT_EQ(Call(admin, RunAs(r.id, session, 2, r.key, r.path)).resultCode, 0x80070005u) << r.id;
    KesCSFrame copy = RunAs(27, session, 2, "srcPath", u"C:\\local.txt");
    CoreObjects::ODataObject params;
    ASSERT_TRUE(copy.GetDataObjectByName(u"params", params));
    params.SetStringW("destPath", u"\\\\SRV01\\C$\\copied.txt");
    KesCSFrame copyFrame = Request(27, session);
    copyFrame.AddDataObject(params, u"params");
    EXPECT_EQ(Call(admin, copyFrame).resultCode, 0x80070005u);
  }
  EXPECT_FALSE(std::filesystem::exists(srv / "review-unc.txt"));
  EXPECT_FALSE(std::filesystem::exists(srv / "made"));
  EXPECT_FALSE(std::filesystem::exists(srv / "copied.txt"));
  EXPECT_EQ(ReadAll(srv / "keep.txt"), "SRV01's");
  EXPECT_EQ(Upload(admin, -1, u"\\\\PC01\\C$\\by-unc.txt", "own"), 0u);
  EXPECT_EQ(ReadAll(Drive() / "by-unc.txt"), "own");
}

// The helper processes the agent started, as Linux sees them: the process table shows a seeded process
// over a real one that was handed the same number.
std::vector<pid_t> HelpersOf(pid_t agent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(it->path() / "stat"), stat);
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (stat.substr(open + 1, close - open - 1) == "kessrvui" && rest >> state >> parent && parent == agent &&
        state != 'Z')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST_F(AgentHelpersTest, AtStopTheHelpersAndTheirRowsAreGone) {
  AgentClient admin;
  Connect(admin, Account::Administrator);
  EXPECT_EQ(Call(admin, Request(45, 1)).resultCode, 0u);
  EXPECT_EQ(Call(admin, Request(58, static_cast<std::int32_t>(rdp_))).resultCode, 0u);
  auto registered = [&](pid_t pid) {
    kes::processes::ProcessRecord row;
    return kes::processes::Processes(pc_).registered(static_cast<DWORD>(pid), row) == 0 && row.name == u"kessrvui";
  };
  const std::vector<pid_t> running = HelpersOf(harness_->Pid(u"PC01"));
  EXPECT_EQ(running.size(), 2u);
  for (pid_t pid : running) EXPECT_TRUE(registered(pid)) << pid;
  admin.Disconnect();
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  harness_.reset();
  // A row goes with the process's end; the process itself is gone once reaped.
  for (pid_t pid : running) {
    EXPECT_TRUE(kes::testing::Await([&] { return !registered(pid); }, std::chrono::seconds(30))) << pid << " awaited 30 s";
    EXPECT_TRUE(kes::testing::Await([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30))) << pid << " awaited 30 s";
  }
  std::vector<kes::processes::ProcessRecord> list;
  ASSERT_EQ(kes::processes::Processes(pc_).list(list), 0u);
  for (const auto& p : list) EXPECT_NE(p.name, u"kessrvui") << p.pid;
}

// A session's user helper serves a plain client only in his own session: pat naming helpdesk's session,
// one whose user's shell has ended (whose user helper would be the agent's own) or a negative id other than
// -1 is refused, for the helper rows and for a user-side policy refresh, before any helper is asked. In his
// own session he is served as pat; an administrator still reaches a session without its user.
TEST_F(AgentHelpersTest, AUserHelperServesAPlainClientOnlyInHisOwnSession) {
  const DWORD empty = NoUserSession();
  AgentClient plain, admin;
  Connect(plain, Account::PlainUser);
  Connect(admin, Account::Administrator);
  const auto userSide = [](std::int32_t session) {
    KesCSFrame frame = Request(151, session);
    frame.AddDataUInt(1, u"UsrSide");
    return frame;
  };
  struct Case {
    KesCSFrame request;
    std::uint32_t refusal;
  } const cases[] = {
      {Request(58, static_cast<std::int32_t>(rdp_)), 5u},
      {Request(58, static_cast<std::int32_t>(empty)), 5u},
      {Request(58, -2), 5u},
      {Request(48, -2), 5u},
      {userSide(static_cast<std::int32_t>(rdp_)), 0x80070005u},
      {userSide(static_cast<std::int32_t>(empty)), 0x80070005u},
      {userSide(-2), 0x80070005u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request.ID) + " in " + std::to_string(c.request.session));
    const KesCSFrame refused = Call(plain, c.request);
    EXPECT_EQ(refused.resultCode, c.refusal);
    EXPECT_TRUE(refused.Items().empty());
  }
  EXPECT_TRUE(HelpersOf(harness_->Pid(u"PC01")).empty());
  for (std::int32_t session : {-1, 1})
    EXPECT_EQ(Call(plain, Request(58, session)).GetDataString(0), u"1|501|" + std::u16string(kHelpersPatSid))
        << session;
  const std::u16string id = U(std::to_string(empty));
  EXPECT_TRUE(Call(admin, Request(58, static_cast<std::int32_t>(empty))).GetDataString(0).starts_with(id + u"|"));
}

// A path's user variables are those of the agent's own session, which as a service has no user: the
// console user's profile is not what an administrator's %USERPROFILE% names, the system's is.
TEST_F(AgentHelpersTest, PathVariablesExpandForTheAgentsOwnSession) {
  const std::filesystem::path pats = Drive() / "Documents and Settings" / "pat";
  const std::filesystem::path system = Drive() / "Windows" / "system32" / "config" / "systemprofile";
  std::filesystem::create_directories(pats);
  std::filesystem::create_directories(system);
  std::ofstream(pats / "pats.txt") << "pat's";
  std::ofstream(system / "systems.txt") << "the system's";
  AgentClient admin;
  Connect(admin, Account::Administrator);
  struct Case {
    const char16_t* path;
    std::int32_t exists;
  } const cases[] = {{u"%USERPROFILE%\\pats.txt", 0}, {u"%USERPROFILE%\\systems.txt", 1}};
  for (const Case& c : cases)
    for (std::int32_t type : {0, 2}) {
      const KesCSFrame answer = Call(admin, RunAs(25, -1, type, "localPath", c.path));
      EXPECT_EQ(answer.resultCode, 0u) << type;
      EXPECT_EQ(answer.GetDataInt(0), c.exists) << kes::text::toUtf8(c.path) << " " << type;
    }
}

}  // namespace

// A connection handed to pat's helper counts against his cap at the agent until it ends there: with a cap
// of three, three handed over leave him no fourth logon, each still served by the helper; one he closes
// gives its place back.
TEST_F(AgentHelpersTest, HandedOverConnectionsCountAgainstTheirAccountsCap) {
  std::vector<std::unique_ptr<AgentClient>> handed;
  HandPatsThreePlacesToHisHelper(handed);
  if (HasFatalFailure()) return;
  for (auto& client : handed)
    EXPECT_EQ(Call(*client, Request(4, 1)).GetDataString(0), u"1|501|" + std::u16string(kHelpersPatSid));
  handed.front()->Close();
  HRESULT again = 1;
  EXPECT_TRUE(kes::testing::Await([&] {
    AgentClient client;
    again = harness_->Connect(client, u"PC01", Account::PlainUser);
    return again == 0;
  }, std::chrono::seconds(10), std::chrono::milliseconds(20)));
  EXPECT_EQ(again, 0);
}

// A helper killed while it serves pat's three handed connections takes them with it: the agent ends each
// at the client at once and gives its place back, so that pat logs on again up to his cap.
TEST_F(AgentHelpersTest, ConnectionsHandedToAHelperThatDiesEndAndFreeTheirPlaces) {
  std::vector<std::unique_ptr<AgentClient>> handed;
  HandPatsThreePlacesToHisHelper(handed);
  if (HasFatalFailure()) return;
  const std::vector<pid_t> helpers = HelpersOf(harness_->Pid(u"PC01"));
  ASSERT_FALSE(helpers.empty());
  for (pid_t pid : helpers) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
  std::vector<std::unique_ptr<AgentClient>> again;
  HRESULT first = 1;
  ASSERT_TRUE(kes::testing::Await([&] {
    auto client = std::make_unique<AgentClient>();
    first = harness_->Connect(*client, u"PC01", Account::PlainUser);
    if (first == 0) again.push_back(std::move(client));
    return first == 0;
  }, std::chrono::seconds(10), std::chrono::milliseconds(20))) << std::hex << first;
  for (int i = 0; i < 2; ++i) {
    again.push_back(std::make_unique<AgentClient>());
    EXPECT_EQ(harness_->Connect(*again.back(), u"PC01", Account::PlainUser), 0) << i;
  }
  // Each client meets the end of its connection, not a wait for an answer (10 s only guards a hang).
  for (auto& client : handed) {
    client->SetTimeout(10000);
    KesCSFrame answer;
    const DWORD read = client->ReadFrame(answer);
    EXPECT_NE(read, 0u);
    EXPECT_NE(read, static_cast<DWORD>(ERROR_TIMEOUT));
  }
}

// A forward that leaves the connection with the agent, by a helper that refuses it or one that never
// comes up: the agent answers and serves the connection on, counted as any, its place free once closed.
TEST_F(AgentHelpersTest, AConnectionNoHelperTookStaysWithTheAgent) {
  ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
  ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", 1), 0u);
  const struct {
    const char* name;
    const char* mode;  // pat's helper's, channel 501
    std::uint32_t result;
  } cases[] = {{"refused", "answer:5@501", 5u}, {"never up", "exit:1@501", 0x80073A9Bu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness::Options options;
    options.environment["KESTRAVA_KESSRVUI_TEST"] = c.mode;
    ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
    AgentClient plain;
    Connect(plain, Account::PlainUser);
    // 10 s only guards a hang.
    plain.SetTimeout(10000);
    EXPECT_EQ(Call(plain, Request(48, 1)).resultCode, c.result);
    EXPECT_EQ(Call(plain, Request(3, -1)).GetDataString(0), u"8.05.04");
    AgentClient second;
    EXPECT_EQ(harness_->Connect(second, u"PC01", Account::PlainUser), static_cast<HRESULT>(0x80070047u));
    EXPECT_EQ(plain.Close(), 0u);
    HRESULT again = 1;
    EXPECT_TRUE(kes::testing::Await([&] {
      AgentClient client;
      again = harness_->Connect(client, u"PC01", Account::PlainUser);
      return again == 0;
    }, std::chrono::seconds(10), std::chrono::milliseconds(20))) << std::hex << again;
    ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
  }
}

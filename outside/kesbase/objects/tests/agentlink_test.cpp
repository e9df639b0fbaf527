// The agent link's answer reader, its rows, its mode names and its transfer readers, without an agent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/frame.h"
#include "outside/kesbase/objects/agentlink.h"
#include "platform/text/utf.h"
#include "records/inventoryrecords.h"

namespace {

using namespace kescomputer;
using kes::agent::KesCSFrame;
namespace op = Services::KCoS::Operator;

const AgentLinkRow& Row(std::string_view name) {
  const AgentLinkRow* row = FindAgentLinkRow(name);
  EXPECT_NE(row, nullptr) << name;
  return *row;
}

KesCSFrame Answer(std::int32_t id, DWORD code) {
  KesCSFrame f;
  f.ID = id;
  f.frameType = 1;
  f.resultCode = code;
  return f;
}

CoreObjects::ODataObjectList TwoServices() {
  CoreObjects::ODataObjectList list;
  for (const char16_t* name : {u"BFE", u"Spooler"}) {
    op::OMacService s;
    s.SetName(name);
    list.AddTail(s);
  }
  return list;
}

TEST(AgentLinkAnswer, AGoodListAndObjectAreRead) {
  KesCSFrame f = Answer(85, 0);
  f.AddDataObjectList(TwoServices(), u"inf");
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(ReadAgentAnswer(Row("Services"), 85, f, nullptr, &list), S_OK);
  EXPECT_EQ(list.GetCount(), 2);

  KesCSFrame empty = Answer(85, 0);
  empty.AddDataObjectList(CoreObjects::ODataObjectList(), u"inf");
  EXPECT_EQ(ReadAgentAnswer(Row("Services"), 85, empty, nullptr, &list), S_OK);
  EXPECT_EQ(list.GetCount(), 0);

  op::OMacService service;
  service.SetName(u"BFE");
  KesCSFrame one = Answer(86, 0);
  one.AddDataObject(service, u"inf");
  op::OMacService out;
  EXPECT_EQ(ReadAgentAnswer(Row("Service"), 86, one, &out, nullptr), S_OK);
  EXPECT_EQ(out.GetName().GetWString(), u"BFE");
}

TEST(AgentLinkAnswer, CodesBecomeTheOperationsHresult) {
  struct Case {
    const char* row;
    std::uint16_t id;
    DWORD code;
    HRESULT want;
  } cases[] = {
      {"ServiceDelete", 88, 0x80070424u, static_cast<HRESULT>(0x80070424u)},  // W as it came
      {"ServiceDelete", 88, 1060, static_cast<HRESULT>(0x80070424u)},         // a raw code where W was due
      {"SetFirewall", 122, 0x80070005u, E_ACCESSDENIED},                      // refused, HRESULT form
      {"SchedulePowerAction", 43, 5, E_ACCESSDENIED},                         // refused, raw 5
      {"SchedulePowerAction", 43, 87, static_cast<HRESULT>(0x80070057u)},     // raw 87: a bad time
      {"UninstallProduct", 82, 1605, static_cast<HRESULT>(0x80070645u)},      // a raw Win32 code
      {"UninstallProduct", 82, 0x80070645u, static_cast<HRESULT>(0x80070645u)},
      {"MemoryInfo", 13, 0x80041001u, static_cast<HRESULT>(0x80041001u)},     // raw HRESULT, nothing read
      // The adapter actions answer raw: 259 while one runs and a configuration method's own positive
      // status stay as they are, for the poller to tell apart from a failure.
      {"NetworkActionResult", 133, 259, 259},
      {"NetworkActionResult", 133, 91, 91},
      {"NetworkActionResult", 133, 0x80071A2Du, static_cast<HRESULT>(0x80071A2Du)},
      {"StartNetworkAction", 126, 0x80070005u, E_ACCESSDENIED},
      {"StartNetworkAction", 130, 0x800700AAu, static_cast<HRESULT>(0x800700AAu)},
  };
  for (const Case& c : cases) {
    const KesCSFrame f = Answer(c.id, c.code);
    EXPECT_EQ(ReadAgentAnswer(Row(c.row), c.id, f, nullptr, nullptr), c.want) << c.row << " " << c.code;
  }
}

// Every malformed answer is 0x8007000D with an empty record or list, never an empty success.
TEST(AgentLinkAnswer, BadAnswersAreUnreadable) {
  const CoreObjects::OMemObject good = TwoServices().Serialize();
  const std::u16string hex = kes::agent::BytesToHexString(good.Bytes(), good.GetSize());
  struct Case {
    const char* what;
    std::function<void(KesCSFrame&)> edit;
  } cases[] = {
      {"wrong id", [](KesCSFrame& f) { f.ID = 86; }},
      {"a request, not an answer", [](KesCSFrame& f) { f.frameType = 0; }},
      {"list missing", [](KesCSFrame& f) { f.RemoveAllData(); }},
      {"list under another name", [&](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(hex, u"vars");
       }},
      {"bad hex", [](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(u"0g", u"inf");
       }},
      {"odd hex", [&](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(hex + u"0", u"inf");
       }},
      {"not a list", [](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(u"00010203", u"inf");
       }},
      {"truncated list", [&](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(hex.substr(0, hex.size() / 2), u"inf");
       }},
      {"an item too many", [&](KesCSFrame& f) { f.AddDataString(hex, u"inf"); }},
      {"an oversized length", [&](KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(u"ffffffff" + hex, u"inf");
       }},
  };
  for (const Case& c : cases) {
    KesCSFrame f = Answer(85, 0);
    f.AddDataString(hex, u"inf");
    c.edit(f);
    CoreObjects::ODataObjectList list;
    list.AddTail(op::OMacService());
    EXPECT_EQ(ReadAgentAnswer(Row("Services"), 85, f, nullptr, &list), kAgentUnreadable) << c.what;
    EXPECT_EQ(list.GetCount(), 0) << c.what;
  }

  // A record is read only when there is one: an empty bag is no answer, unlike an empty list.
  KesCSFrame emptyObject = Answer(63, 0);
  emptyObject.AddDataObject(CoreObjects::ODataObject(), u"osinfo");
  for (const KesCSFrame& f : {Answer(63, 0), emptyObject}) {
    op::OOSInfoSnapshot record;
    record.SetStringW("OSName", u"stale");
    EXPECT_EQ(ReadAgentAnswer(Row("OSInfo"), 63, f, &record, nullptr), kAgentUnreadable) << f.Items().size();
    EXPECT_TRUE(record.IsEmpty());
  }

  for (const std::u16string_view value : {u"", u"12x", u"-1", u"99999999999"}) {
    KesCSFrame number = Answer(113, 0);
    number.AddDataString(value);
    EXPECT_EQ(ReadAgentAnswer(Row("DeviceRemove"), 113, number, nullptr, nullptr), kAgentUnreadable);
  }
  KesCSFrame twoNumbers = Answer(113, 0);
  twoNumbers.AddDataUInt(1);
  twoNumbers.AddDataUInt(1);
  EXPECT_EQ(ReadAgentAnswer(Row("DeviceRemove"), 113, twoNumbers, nullptr, nullptr), kAgentUnreadable);
}

TEST(AgentLinkAnswer, ThePlannedPowerActionsReportMayBeANumber) {
  KesCSFrame none = Answer(43, 0);
  none.AddDataUInt(0);
  op::OPowerActionSettings record;
  EXPECT_EQ(ReadAgentAnswer(Row("ScheduledShutdown"), 43, none, &record, nullptr), S_OK);
  EXPECT_TRUE(record.IsEmpty());
  KesCSFrame other = Answer(43, 0);
  other.AddDataUInt(1);
  EXPECT_EQ(ReadAgentAnswer(Row("ScheduledShutdown"), 43, other, &record, nullptr), kAgentUnreadable);
}

TEST(AgentLinkRows, OneRowPerOperationEachComplete) {
  std::set<std::string_view> names;
  for (const AgentLinkRow& row : AgentLinkRows()) {
    EXPECT_TRUE(names.insert(row.operation).second) << row.operation;
    EXPECT_FALSE(row.request.empty()) << row.operation;
    const bool named = row.answer == AnswerKind::Object || row.answer == AnswerKind::List;
    EXPECT_EQ(named, !row.answerName.empty()) << row.operation;
    if (row.Direct()) {
      EXPECT_EQ(row.answer, AnswerKind::Nothing) << row.operation;
    }
  }
  EXPECT_EQ(FindAgentLinkRow("NoSuchOperation"), nullptr);
  EXPECT_TRUE(Row("VideoOutputs").Direct());
  EXPECT_TRUE(Row("JournalAction").Direct());
  EXPECT_EQ(Row("ServiceReconfigure").commands[0], 86);
  EXPECT_EQ(Row("ServiceReconfigure").commands[1], 87);
}

// A download's chunks as an agent sends them, over a socket pair: what reaches the file, the result, whether
// the connection stays in step, and the acknowledgements the agent gets back.
TEST(AgentLinkTransfer, DownloadChunksReachTheFileOrStopInStep) {
  constexpr std::uint32_t kGiveUp = 0xFFFFFFFFu;
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  struct Chunk {
    std::uint32_t count;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> stream;
    bool closeAfter;  // the agent's end goes before the stream ends
    bool cancel;
    bool readOnlyFile;
    std::uint64_t most;
    HRESULT hr;
    bool inStep;
    std::string file;
    std::vector<std::uint32_t> acks;
  } cases[] = {
      {"three chunks and the end", {{5, "first"}, {6, "second"}, {3, "end"}, {0, ""}}, false, false, false, kAny, S_OK,
       true, "firstsecondend", {1, 1, 1}},
      {"the end alone", {{0, ""}}, false, false, false, kAny, S_OK, true, "", {}},
      {"the agent gives up", {{4, "half"}, {kGiveUp, ""}}, false, false, false, kAny, S_FALSE, true, "half", {1}},
      {"a count above its bytes", {{100, "short"}}, false, false, false, kAny, kAgentUnreadable, false, "", {}},
      {"cut off", {{5, "first"}}, true, false, false, kAny, kAgentDropped, false, "first", {1}},
      {"cancelled", {{5, "first"}, {0, ""}}, false, true, false, kAny, static_cast<HRESULT>(0x800703E3u), true, "",
       {0}},
      {"a file that cannot be written", {{5, "first"}, {0, ""}}, false, false, true, kAny,
       HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), true, "", {0}},
      {"exactly as much as it may take", {{5, "first"}, {6, "second"}, {0, ""}}, false, false, false, 11, S_OK, true,
       "firstsecond", {1, 1}},
      {"more than it may take", {{5, "first"}, {6, "second"}, {3, "end"}, {0, ""}}, false, false, false, 10,
       kAgentUnreadable, false, "first", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kes::agent::KesSocket2 link;
    std::vector<std::uint8_t> record(632, 0);
    kes::agent::StoreU32(record.data() + 628, 0xFFFFFFFFu);  // no cipher
    ASSERT_TRUE(link.AdoptHandle(pair[0], record));
    std::string wire;
    for (const Chunk& chunk : c.stream) {
      std::uint8_t head[8];
      kes::agent::StoreU32(head, static_cast<std::uint32_t>(4 + chunk.bytes.size()));
      kes::agent::StoreU32(head + 4, chunk.count);
      wire.append(reinterpret_cast<const char*>(head), 8);
      wire += chunk.bytes;
    }
    ASSERT_EQ(::write(pair[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    if (c.closeAfter) ::shutdown(pair[1], SHUT_WR);
    const int file = ::memfd_create("download", MFD_CLOEXEC);
    const int target = c.readOnlyFile ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : file;
    CoreObjects::OSignal cancel;
    if (c.cancel) cancel.Set();
    bool inStep = true;
    EXPECT_EQ(ReceiveTransferChunks(link, target, c.most, &cancel, inStep), c.hr);
    EXPECT_EQ(inStep, c.inStep);
    std::string got(64, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(::pread(file, got.data(), got.size(), 0), 0)));
    EXPECT_EQ(got, c.file);
    std::vector<std::uint32_t> acks;
    ::shutdown(pair[0], SHUT_WR);
    std::uint8_t ack[8];
    while (::read(pair[1], ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) {
      EXPECT_EQ(kes::agent::LoadU32(ack), 4u);
      acks.push_back(kes::agent::LoadU32(ack + 4));
    }
    EXPECT_EQ(acks, c.acks);
    if (target != file) ::close(target);
    ::close(file);
    ::close(pair[1]);
  }
}

// The agent's description of a file: whole seconds since 1970 become FILETIMEs, an unknown time none.
TEST(AgentLinkTransfer, AFileDescriptionBecomesTheTransfersFacts) {
  op::OFTReceiveInfo file;
  file.SetIsDir(false);
  file.SetSize(0x100000005ull);
  file.SettCT(1338508800);  // 2012-06-01 00:00 UTC
  file.SettWT(1351814400);  // 2012-11-02
  TransferFacts facts;
  EXPECT_TRUE(TransferFactsOf(file, facts));
  EXPECT_FALSE(facts.folder);
  EXPECT_EQ(facts.size, 0x100000005ull);
  EXPECT_EQ(facts.created.dwHighDateTime, 0x01CD3F89u);
  EXPECT_EQ(facts.created.dwLowDateTime, 0x7CC58000u);
  EXPECT_EQ(facts.written.dwHighDateTime, 0x01CDB88Du);
  EXPECT_EQ(facts.written.dwLowDateTime, 0x00630000u);
  EXPECT_EQ(facts.accessed.dwHighDateTime | facts.accessed.dwLowDateTime, 0u);
  EXPECT_TRUE(facts.Timed());
  file.SettWT(0xFFFFFFFFFFFFFFFFull);  // an empty stamp's -1
  EXPECT_TRUE(TransferFactsOf(file, facts));
  EXPECT_FALSE(facts.Timed());

  op::OFTReceiveInfo folder;
  folder.SetIsDir(true);
  CoreObjects::OStringList names;
  for (const char16_t* name : {u"Archive", u"summary.txt"}) names.Add(CoreObjects::OString(name));
  folder.SetDirObjs(names);
  EXPECT_TRUE(TransferFactsOf(folder, facts));
  EXPECT_TRUE(facts.folder);
  EXPECT_EQ(facts.entries, (std::vector<std::u16string>{u"Archive", u"summary.txt"}));
  EXPECT_FALSE(facts.Timed());
}

// A folder's entry that is not one name would be joined into a path outside the folder, or the folder
// itself again: the whole description is unread.
TEST(AgentLinkTransfer, AFolderEntryThatIsNoNameLeavesNoFacts) {
  for (const char16_t* bad : {u"..\\..\\Windows\\x.dll", u"..", u".", u"", u"a\\..", u"a/b", u"C:x", u"x?"}) {
    SCOPED_TRACE(kes::text::toUtf8(bad));
    op::OFTReceiveInfo folder;
    folder.SetIsDir(true);
    CoreObjects::OStringList names;
    for (const char16_t* name : {u"Archive", bad}) names.Add(CoreObjects::OString(name));
    folder.SetDirObjs(names);
    TransferFacts facts;
    facts.entries.push_back(u"stale");
    EXPECT_FALSE(TransferFactsOf(folder, facts));
    EXPECT_FALSE(facts.folder);
    EXPECT_TRUE(facts.entries.empty());
  }
}

TEST(AgentLinkMode, NamesAndTheProcessSetting) {
  struct Case {
    const char* text;
    bool ok;
    LinkMode mode;
  } cases[] = {{"auto", true, LinkMode::Auto},   {"Direct", true, LinkMode::Direct}, {"AGENT", true, LinkMode::Agent},
               {"", false, LinkMode::Auto},      {"agents", false, LinkMode::Auto},  {"direct ", false, LinkMode::Auto}};
  for (const Case& c : cases) {
    LinkMode mode = LinkMode::Auto;
    EXPECT_EQ(ParseLinkMode(c.text, mode), c.ok) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
  ::setenv("KESTRAVA_KESBASE_LINK", "agent", 1);
  EXPECT_EQ(ProcessLinkMode(), LinkMode::Agent);
  ::setenv("KESTRAVA_KESBASE_LINK", "sideways", 1);
  EXPECT_EQ(ProcessLinkMode(), LinkMode::Auto);
  ::unsetenv("KESTRAVA_KESBASE_LINK");
  EXPECT_EQ(ProcessLinkMode(), LinkMode::Auto);
}

}  // namespace

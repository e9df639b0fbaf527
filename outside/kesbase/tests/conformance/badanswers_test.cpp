// The agent link against a fake agent that answers what a test scripts: each malformed answer reaches
// the caller as 0x8007000D with nothing read, the connection it came on is not used again, and the next
// call is answered on a fresh one.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/host/testing/fake_agent.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/filechunk.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/tests/scripted_agent.h"
#include "outside/kesbase/objects/agentlink.h"
#include "platform/text/utf.h"
#include "records/inventoryrecords.h"

namespace kes::testing {
namespace {

using agent::CTalkServerConnection;
using agent::KesCSFrame;
using agent::testing::FakeAgent;
using kescomputer::AgentConnectionPool;
namespace op = Services::KCoS::Operator;

// A list of one service, as command 85's item carries it.
std::u16string ServicesHex() {
  op::OMacService spooler;
  spooler.SetName(u"Spooler");
  CoreObjects::ODataObjectList list;
  list.AddTail(spooler);
  const CoreObjects::OMemObject bytes = list.Serialize();
  return agent::BytesToHexString(bytes.Bytes(), bytes.GetSize());
}

class BadAnswersTest : public agent::testing::AgentHarnessTest {
 protected:
  // The fake agent serves as WS01, so WS01's administrator logs on to it.
  void SetUp() override {
    AgentHarnessTest::SetUp();
    computer_.emplace("KESTRAVA_COMPUTERNAME", "WS01");
  }
  void TearDown() override {
    AgentConnectionPool::Shared().CloseIdle();
    computer_.reset();
    AgentHarnessTest::TearDown();
  }

  std::shared_ptr<kescomputer::ComputerLink> LinkTo(std::uint16_t port) {
    machine::Machine ws01;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
    kescomputer::AgentLinkSetup setup;
    setup.target = target_ = {u"WS01", "127.0.0.1", port};
    setup.direct = kescomputer::MakeDirectLink(ws01);
    setup.logon = [] { return agent::testing::LogonFor(u"WS01", agent::testing::Account::Administrator); };
    return kescomputer::MakeAgentLink(setup);
  }

  // WS01 as this process reaches it.
  static std::shared_ptr<kescomputer::ComputerLink> Ws01() {
    machine::Machine ws01;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
    return kescomputer::MakeDirectLink(ws01);
  }

  // Command 95's answer: a folder of these entries, or a file of that size.
  static void Describe(KesCSFrame& answer, bool folder, const std::vector<std::u16string>& entries,
                       std::uint64_t size) {
    op::OFTReceiveInfo info;
    info.SetIsDir(folder);
    if (folder) {
      CoreObjects::OStringList names;
      for (const std::u16string& name : entries) names.Add(CoreObjects::OString(name));
      info.SetDirObjs(names);
    } else {
      info.SetSize(size);
    }
    answer.AddDataObject(info, u"inf");
  }

  std::optional<ScopedEnv> computer_;
  kescomputer::AgentTarget target_;
};

TEST_F(BadAnswersTest, EachIsUnreadableAndItsConnectionIsNotUsedAgain) {
  const std::u16string hex = ServicesHex();
  using Answer = std::function<void(CTalkServerConnection&, KesCSFrame&)>;
  const auto send = [](CTalkServerConnection& c, KesCSFrame& f) { FakeAgent::Answer(c, f); };
  struct Case {
    const char* what;
    Answer answer;
  } cases[] = {
      {"wrong id", [&](CTalkServerConnection& c, KesCSFrame& f) {
         f.ID = 86;
         send(c, f);
       }},
      {"list missing", [&](CTalkServerConnection& c, KesCSFrame& f) {
         f.RemoveAllData();
         send(c, f);
       }},
      {"bad hex", [&](CTalkServerConnection& c, KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(u"0g" + hex.substr(2), u"inf");
         send(c, f);
       }},
      {"a list cut short", [&](CTalkServerConnection& c, KesCSFrame& f) {
         f.RemoveAllData();
         f.AddDataString(hex.substr(0, hex.size() - 4), u"inf");
         send(c, f);
       }},
      {"an item too many", [&](CTalkServerConnection& c, KesCSFrame& f) {
         f.AddDataString(hex, u"inf");
         send(c, f);
       }},
      {"an oversized frame length", [](CTalkServerConnection& c, KesCSFrame&) {
         // A message's length goes in clear, also on a secret link (SendBytes would encipher these four
         // bytes, and the reader would take the cipher text for a length, at times one within the limit).
         const std::uint8_t length[4] = {0xFF, 0xFF, 0xFF, 0xFF};
         std::shared_ptr<const void> hold;
         const int fd = c.Watch(hold);
         EXPECT_EQ(::send(fd, length, sizeof length, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof length));
       }},
  };
  std::atomic<const Case*> bad{nullptr};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    answer.AddDataString(hex, u"inf");
    if (const Case* once = bad.exchange(nullptr)) return once->answer(c, answer);
    send(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bad = &c;
    CoreObjects::ODataObjectList list;
    list.AddTail(op::OMacService());
    EXPECT_EQ(link->Services(list, false), kescomputer::kAgentUnreadable);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(AgentConnectionPool::Shared().OpenCount(target_), 0u);
    EXPECT_EQ(link->Services(list, false), S_OK);
    EXPECT_EQ(list.GetCount(), 1);
  }
}

// A download the agent gave up part way is no whole file, whatever its answer's code says.
TEST_F(BadAnswersTest, ADownloadTheAgentGaveUpIsNoWholeFile) {
  struct Case {
    const char* what;
    bool givenUp;
    DWORD result;
    HRESULT hr;
    std::string file;
  } cases[] = {
      {"the whole file", false, 0, S_OK, "half"},
      {"given up, answered as done", true, 0, kescomputer::kAgentUnreadable, ""},
      {"given up, answered with why", true, ERROR_READ_FAULT, HRESULT_FROM_WIN32(ERROR_READ_FAULT), ""},
  };
  std::atomic<const Case*> current{nullptr};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (const Case* d = current.load(); d && request.ID == 96) {
      std::uint8_t chunk[8];
      agent::StoreU32(chunk, 4);
      std::memcpy(chunk + 4, "half", 4);
      c.Send(chunk, sizeof chunk, 0);
      std::vector<std::uint8_t> ack;
      c.Receive(ack);
      agent::StoreU32(chunk, d->givenUp ? agent::kChunkAbort : 0);
      c.Send(chunk, 4, 0);
      answer.SetWin32Result(d->result);
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port());
  for (const Case& d : cases) {
    SCOPED_TRACE(d.what);
    current = &d;
    int fd = -1;
    EXPECT_EQ(link->OpenFileToSend(u"C:\\Data\\report.txt", 4, fd, nullptr), d.hr);
    std::string got(16, '\0');
    got.resize(fd < 0 ? 0 : static_cast<std::size_t>(std::max<ssize_t>(::read(fd, got.data(), got.size()), 0)));
    EXPECT_EQ(got, d.file);
    if (fd >= 0) ::close(fd);
  }
}

// A download stops a little past the size the file was described with, whatever the agent keeps sending:
// the copy fails and the destination is not made.
TEST_F(BadAnswersTest, ADownloadStopsSoonPastTheDescribedSize) {
  constexpr std::size_t kStreamed = 10 * 1024 * 1024, kChunk = 64 * 1024;
  std::atomic<std::size_t> sent{0};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (request.ID == 95) Describe(answer, false, {}, 10);
    if (request.ID == 96) {
      std::vector<std::uint8_t> chunk(kChunk, 'x'), ack;
      agent::StoreU32(chunk.data(), static_cast<std::uint32_t>(kChunk - 4));
      while (sent < kStreamed) {
        if (c.Send(chunk.data(), static_cast<std::uint32_t>(chunk.size()), 0) != 0) break;
        sent += kChunk - 4;
        if (c.Receive(ack) != 0 || ack.size() != 4 || agent::LoadU32(ack.data()) == 0) break;
      }
      if (sent >= kStreamed) {
        agent::StoreU32(chunk.data(), 0);
        c.Send(chunk.data(), 4, 0);
      }
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port()), ws01 = Ws01();
  EXPECT_EQ(kescomputer::CopyFileBetween(*link, u"C:\\Data\\grows.log", *ws01, u"C:\\Copied\\grows.log", false, {},
                                         nullptr),
            kescomputer::kAgentUnreadable);
  EXPECT_LE(sent.load(), 2 * kChunk);
  EXPECT_EQ(AgentConnectionPool::Shared().OpenCount(target_), 0u);
  kescomputer::TransferFacts facts;
  EXPECT_EQ(ws01->DescribeFile(u"C:\\Copied\\grows.log", facts), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// A folder entry of the agent's that is not one name fails the folder's copy before anything is copied:
// joined to the destination it would write elsewhere, or copy the folder into itself without end.
TEST_F(BadAnswersTest, AFolderEntryThatIsNoNameCopiesNothing) {
  std::atomic<const std::u16string*> entry{nullptr};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (request.ID == 95) {
      // The source folder, and the same folder again for any path below it.
      const std::u16string path = request.GetDataString(0);
      Describe(answer, path.starts_with(u"C:\\Src") && !path.ends_with(u".txt"), {*entry.load()}, 4);
    }
    if (request.ID == 96) {
      std::uint8_t chunk[8];
      agent::StoreU32(chunk, 4);
      std::memcpy(chunk + 4, "evil", 4);
      std::vector<std::uint8_t> ack;
      if (c.Send(chunk, sizeof chunk, 0) == 0 && c.Receive(ack) == 0) {
        agent::StoreU32(chunk, 0);
        c.Send(chunk, 4, 0);
      }
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port()), ws01 = Ws01();
  for (const std::u16string name : {u"..\\evil.txt", u"..\\..\\evil.txt", u".", u"", u"Sub\\.."}) {
    SCOPED_TRACE(text::toUtf8(name));
    entry = &name;
    EXPECT_EQ(kescomputer::CopyFolderBetween(*link, u"C:\\Src", *ws01, u"C:\\Dst\\In", true, true, {}, nullptr),
              kescomputer::kAgentUnreadable);
    for (const char16_t* path : {u"C:\\Dst", u"C:\\evil.txt"}) {
      kescomputer::TransferFacts facts;
      EXPECT_EQ(ws01->DescribeFile(path, facts), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << text::toUtf8(path);
    }
  }
}

// A listing whose name is not one entry of its folder or key shows nothing: its record would carry
// another path than its own, and walking below it might not end. An agent that answers every folder with
// another is not followed without end either.
TEST_F(BadAnswersTest, AListingsNameThatIsNoNameShowsNothing) {
  const HRESULT unreadable = kescomputer::kAgentUnreadable;
  struct Case {
    const char* what;
    bool registry;
    bool value;  // the item is a registry value, not a folder or key
    std::u16string name;
    HRESULT hr;
  } cases[] = {
      {"the folder itself", false, false, u".", unreadable},
      {"the folder above", false, false, u"..", unreadable},
      {"no name", false, false, u"", unreadable},
      {"a name and a step back", false, false, u"x\\..", unreadable},
      {"another folder's entry", false, false, u"..\\Windows", unreadable},
      {"every folder holds another", false, false, u"Deeper", unreadable},
      {"a key without a name", true, false, u"", unreadable},
      {"a key path", true, false, u"Software\\Other", unreadable},
      {"every key holds another", true, false, u".", unreadable},
      // A value's name may hold anything, and the key's own value has none.
      {"a value with a backslash", true, true, u"a\\b", S_OK},
      {"the key's own value", true, true, u"", S_OK},
  };
  std::atomic<const Case*> current{nullptr};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    CoreObjects::ODataObjectList items;
    if (const Case* l = current.load(); l && request.ID == 100) {
      op::OFileSystemObject item;
      item.SetName(l->name);
      item.SetIsDir(true);
      items.AddTail(item);
    }
    if (const Case* l = current.load(); l && request.ID == 99) {
      op::ORegistryObject item;
      item.SetName(l->name);
      item.SetIsVal(l->value);
      items.AddTail(item);
    }
    answer.AddDataObjectList(items, u"inf");
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port());
  for (const Case& l : cases) {
    SCOPED_TRACE(l.what);
    current = &l;
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(l.registry ? link->RegistryObjects(u"HKEY_LOCAL_MACHINE\\Software", true, list)
                         : link->FileSystemObjects(u"C:\\a", true, list),
              l.hr);
    EXPECT_EQ(list.GetCount(), l.hr == S_OK ? 1 : 0);
  }
}

// A copy's failure count that does not read is no count of none.
TEST_F(BadAnswersTest, AFolderCopysFailureCountIsReadExactly) {
  struct Case {
    std::u16string item;
    HRESULT hr;
    DWORD failures;
  } cases[] = {
      {u"3", S_OK, 3},
      {u"many", kescomputer::kAgentUnreadable, 0},
      {u"-1", kescomputer::kAgentUnreadable, 0},
      {u"", kescomputer::kAgentUnreadable, 0},
  };
  std::atomic<const Case*> current{nullptr};
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    if (const Case* n = current.load(); n && request.ID == 28) {
      answer.AddDataString(n->item);
      answer.AddDataString(u"C:\\Copy");
    }
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port());
  for (const Case& n : cases) {
    SCOPED_TRACE(::testing::Message() << "count \"" << text::toUtf8(n.item) << "\"");
    current = &n;
    DWORD failures = 99;
    EXPECT_EQ(link->CopyFolder(u"C:\\Data", u"C:\\Copy", false, false, true, true, failures), n.hr);
    EXPECT_EQ(failures, n.failures);
  }
}

// A refused import removes its file on the connection the import holds: a remove that asked the pool for
// another would wait for a place the import's own calls may all be holding. The fake serves one
// connection at a time, so a remove sent on another is never answered.
TEST_F(BadAnswersTest, ARefusedImportRemovesItsFileOnTheConnectionItHolds) {
  std::mutex mu;
  std::vector<std::int32_t> commands;
  std::u16string uploaded, removed;
  FakeAgent fake([&](CTalkServerConnection& c, KesCSFrame& request) {
    KesCSFrame answer;
    answer.ID = request.ID;
    {
      std::lock_guard lock(mu);
      commands.push_back(request.ID);
      if (request.ID == 84) uploaded = request.GetDataString(0);
      if (request.ID == 26) {
        CoreObjects::ODataObject params;
        if (request.GetDataObjectByName(u"params", params)) removed = params.GetStringW("localPath");
      }
    }
    if (request.ID == 84) {
      std::vector<std::uint8_t> chunk;
      std::span<const std::uint8_t> data;
      while (c.Receive(chunk) == 0 && agent::ParseChunk(chunk, data) == agent::ChunkKind::kData) {
      }
    }
    if (request.ID == 23) answer.SetWin32Result(ERROR_ACCESS_DENIED);
    FakeAgent::Answer(c, answer);
  });
  ASSERT_TRUE(fake.Listening());
  const std::shared_ptr<kescomputer::ComputerLink> link = LinkTo(fake.Port());
  EXPECT_EQ(link->ImportRegFile("Windows Registry Editor Version 5.00\r\n"), E_ACCESSDENIED);
  std::lock_guard lock(mu);
  EXPECT_EQ(commands, (std::vector<std::int32_t>{84, 23, 26}));
  EXPECT_FALSE(uploaded.empty());
  EXPECT_EQ(removed, uploaded);
}

// A fake agent that goes wrong at any step of the logon gets no request: the call fails with nothing
// read, and no connection to it is kept for the next call.
TEST_F(BadAnswersTest, NoWrongStepOfTheLogonPassesForAnAgent) {
  const auto services = [&](std::uint16_t port) {
    CoreObjects::ODataObjectList list;
    list.AddTail(op::OMacService());
    const HRESULT hr = LinkTo(port)->Services(list, false);
    return std::make_pair(hr, list.GetCount());
  };
  {
    // The fake's own logon passes: its forged answer is read, and found unreadable.
    agent::testing::ScriptedAgent honest(agent::testing::LogonStep::kAfterKeyExchange, agent::testing::LogonFault::kNone);
    EXPECT_EQ(services(honest.Port()).first, kescomputer::kAgentUnreadable);
    EXPECT_EQ(honest.Requests(), 1);
    AgentConnectionPool::Shared().CloseIdle();
  }
  for (const agent::testing::WrongLogon& row : agent::testing::WrongLogons()) {
    SCOPED_TRACE(row.name);
    agent::testing::ScriptedAgent fake(row.step, row.fault,
                                       agent::testing::LogonFor(u"WS01", agent::testing::Account::Administrator));
    ASSERT_TRUE(fake.Ready());
    const auto [hr, count] = services(fake.Port());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(AgentConnectionPool::Shared().OpenCount(target_), 0u);
    EXPECT_TRUE(fake.WaitEnded(1));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}

}  // namespace
}  // namespace kes::testing

// The command table through the dispatcher, with stub handlers: every row, from an administrator or not,
// with the right and a wrong number of items, gives the row's code in the row's form. The expectations
// are written out here from the protocol's tables, apart from the table itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "agent/host/dispatcher.h"
#include "agent/host/tests/test_frame.h"
#include "platform/testing/network_root.h"

using namespace kes::agent::host;
using kes::agent::host::testing::TestFrame;
using kes::machine::Machine;

namespace {

struct FakeConnection {};
using TestDispatcher = Dispatcher<TestFrame, FakeConnection>;

std::set<int> Ids(std::initializer_list<std::pair<int, int>> ranges) {
  std::set<int> out;
  for (auto [first, last] : ranges)
    for (int id = first; id <= last; ++id) out.insert(id);
  return out;
}

const std::set<int> kAdminHr = Ids({{112, 113}, {115, 116}, {10, 12}, {138, 138}, {23, 23}, {53, 53}, {44, 44},
                                    {139, 139}, {56, 56}, {122, 122}, {79, 82}, {103, 103}, {106, 107},
                                    {109, 110}, {123, 132}});
// 48 and 58 are a non-administrator's only into a session of his own, which no session is here.
const std::set<int> kAdminRaw = Ids({{141, 141}, {150, 150}, {18, 18}, {43, 43}, {33, 33}, {31, 32}, {57, 57},
                                     {34, 35}, {39, 39}, {48, 48}, {58, 58}});
const std::map<int, std::pair<Count, std::size_t>> kCounts = {
    {112, {Count::Exactly, 2}}, {113, {Count::Exactly, 1}}, {115, {Count::Exactly, 4}}, {122, {Count::Exactly, 1}},
    {134, {Count::Exactly, 5}}, {135, {Count::Exactly, 6}}, {136, {Count::Exactly, 3}}, {137, {Count::Exactly, 2}},
    {116, {Count::AtLeast, 1}}};
const std::set<int> kRawAnswers = Ids({{63, 63}, {149, 149}, {13, 14}, {117, 122}, {111, 111}, {140, 141}, {9, 9},
                                       {94, 94}, {79, 82}, {102, 107}, {109, 110}, {123, 133}, {43, 43}, {61, 62},
                                       {98, 98}, {150, 150}, {51, 51}, {101, 101}});
const std::set<int> kHelperOnly = Ids({{48, 48}, {4, 4}, {15, 15}, {38, 38}, {45, 47}, {154, 154}, {58, 58},
                                       {31, 32}, {57, 57}, {34, 35}, {39, 39}});
const std::set<int> kOwn = {3, 36, 153, 114, 115, 17};
const std::set<int> kHandOver = {141, 98, 101, 84, 96, 48};
const std::set<int> kImpersonating = Ids({{23, 23}, {19, 22}, {99, 99}, {65, 66}, {87, 93}, {71, 75}, {80, 82},
                                          {108, 108}, {134, 137}});
const std::set<int> kUnsupported = {0, 1, 2, 50, 55, 59, 60, 77, 78, 142, 143, 144, 145, 146, 147, 148, 155, 157, -1};

constexpr DWORD kStubCode = 0x1234;
constexpr DWORD kHelperCode = 0xABC;

class CommandTableTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
    dispatcher_ = std::make_unique<TestDispatcher>(pc01_);
    token_ = kes::accounts::hostUserToken();
    ASSERT_TRUE(token_);
  }

  // Stubs for every handler name: each records its call and the identity it ran as.
  void RegisterStubs() {
    for (const CommandRow& row : CommandTable()) {
      if (row.handler.empty() || row.route == Route::Own) continue;
      ASSERT_TRUE(dispatcher_->Register(row.handler, [this](TestFrame& frame, TestDispatcher::Context& context) {
        ++calls_;
        impersonated_ = kes::accounts::threadToken() == token_;
        frame.RemoveAllData();
        frame.AddDataString(u"done");
        context.handedOver = true;  // taken only on the rows that may take the connection
        return kStubCode;
      }));
    }
    auto forward = [this](TestFrame& frame, TestDispatcher::Context& context, const CommandRow&) {
      ++forwards_;
      frame.frameType = 1;
      frame.resultCode = kHelperCode;
      context.handedOver = true;
    };
    dispatcher_->SetHelperForwarder(forward);
    dispatcher_->SetAllSessionsForwarder(forward);
  }

  int Send(TestFrame& frame, bool admin) {
    TestDispatcher::Context context;
    context.connection = std::make_shared<FakeConnection>();
    context.clientToken = token_;
    context.clientIsAdmin = admin;
    return dispatcher_->Dispatch(frame, context);
  }

  static TestFrame Request(int id, std::size_t items) {
    TestFrame frame;
    frame.ID = id;
    frame.session = 1;
    for (std::size_t i = 0; i < items; ++i) frame.AddDataString(u"1");
    return frame;
  }

  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc01_.journal().lastSeq(seq), 0u);
    return seq;
  }

  Machine pc01_;
  std::unique_ptr<TestDispatcher> dispatcher_;
  kes::accounts::TokenPtr token_;
  int calls_ = 0, forwards_ = 0;
  bool impersonated_ = false;
};

}  // namespace

TEST_F(CommandTableTest, EveryRowGivesItsCodeInItsForm) {
  RegisterStubs();
  for (int id = 3; id <= 154; ++id) {
    if (kUnsupported.count(id)) continue;
    const auto count = kCounts.find(id);
    const std::size_t right = count == kCounts.end() ? 1 : count->second.second;
    for (bool admin : {false, true})
      for (bool rightCount : {true, false}) {
        SCOPED_TRACE("id " + std::to_string(id) + (admin ? " admin" : " user") + (rightCount ? " right" : " wrong"));
        // A wrong count: one item more than exact, one fewer than at least.
        const std::size_t items = rightCount ? right
                                  : count == kCounts.end() ? 0
                                  : count->second.first == Count::Exactly ? right + 1
                                                                          : right - 1;
        if (!rightCount && count == kCounts.end()) continue;
        TestFrame frame = Request(id, items);
        const int callsBefore = calls_, forwardsBefore = forwards_;
        const std::int64_t seq = LastSeq();
        const int returned = Send(frame, admin);
        // 42 asks for an administrator only when its first item is set (it is: "1"); 152 unless it queries.
        const bool needsAdmin = kAdminHr.count(id) || kAdminRaw.count(id) || id == 42 || id == 152;
        if (needsAdmin && !admin) {
          EXPECT_EQ(frame.resultCode, kAdminRaw.count(id) ? 5u : 0x80070005u);
          EXPECT_TRUE(frame.items.empty());
        } else if (!rightCount) {
          EXPECT_EQ(frame.resultCode, 0x80070057u);
          EXPECT_TRUE(frame.items.empty());
        }
        if ((needsAdmin && !admin) || !rightCount) {
          EXPECT_EQ(returned, 0);
          EXPECT_EQ(frame.frameType, 1);
          EXPECT_EQ(calls_, callsBefore);  // no handler ran
          EXPECT_EQ(forwards_, forwardsBefore);
          EXPECT_EQ(LastSeq(), seq);
          continue;
        }
        EXPECT_EQ(frame.ID, id);
        if (kOwn.count(id)) {
          EXPECT_EQ(frame.frameType, 1);
          EXPECT_EQ(calls_, callsBefore);
          EXPECT_EQ(returned, 0);
          continue;
        }
        if (kHelperOnly.count(id)) {
          EXPECT_EQ(forwards_, forwardsBefore + 1);
          EXPECT_EQ(frame.resultCode, kHelperCode);
          EXPECT_EQ(returned, kHandOver.count(id) ? 1 : 0);
          continue;
        }
        EXPECT_EQ(calls_, callsBefore + 1);
        EXPECT_EQ(impersonated_, kImpersonating.count(id) != 0);
        EXPECT_EQ(kes::accounts::threadToken(), nullptr);  // the agent's own identity again
        if (kHandOver.count(id)) {
          EXPECT_EQ(returned, 1);
          continue;
        }
        EXPECT_EQ(returned, 0);
        // The stubs of the helpers' rows (16, 56) give no helper's answer: their code is answered W.
        EXPECT_EQ(frame.frameType, 1);
        EXPECT_EQ(frame.resultCode, kRawAnswers.count(id) ? kStubCode : 0x80070000u | kStubCode);
        EXPECT_EQ(frame.items.size(), 1u);
      }
  }
}

TEST_F(CommandTableTest, UnsupportedIdsAndUnregisteredHandlers) {
  for (int id : kUnsupported) {
    TestFrame frame = Request(id, 2);
    frame.session = 4;
    EXPECT_EQ(Send(frame, true), 0);
    EXPECT_EQ(frame.ID, 0) << id;
    EXPECT_EQ(frame.frameType, 1);
    EXPECT_EQ(frame.resultCode, 1u);
    EXPECT_EQ(frame.session, -1);
    EXPECT_TRUE(frame.items.empty());
  }
  // Nothing registered: handler rows answer as unsupported, helper rows W(50) until a forwarder is set.
  TestFrame services = Request(85, 1);
  Send(services, true);
  EXPECT_EQ(services.ID, 0);
  EXPECT_EQ(services.resultCode, 1u);
  for (int id : {4, 16, 48, 154}) {
    TestFrame helper = Request(id, 1);
    EXPECT_EQ(Send(helper, true), 0);
    EXPECT_EQ(helper.ID, id);
    EXPECT_EQ(helper.resultCode, 0x80070032u);
    EXPECT_TRUE(helper.items.empty());
  }
  // A forwarder that leaves the request unanswered: the helper failed.
  dispatcher_->SetHelperForwarder([](TestFrame&, TestDispatcher::Context&, const CommandRow&) {});
  TestFrame silent = Request(4, 2);
  EXPECT_EQ(Send(silent, true), 0);
  EXPECT_EQ(silent.frameType, 1);
  EXPECT_EQ(silent.resultCode, 0x8007065Bu);
  EXPECT_TRUE(silent.items.empty());
  // One the client sent as if it were an answer fails all the same, not as the client wrote it.
  TestFrame posing = Request(4, 2);
  posing.frameType = 1;
  posing.resultCode = 0;
  EXPECT_EQ(Send(posing, true), 0);
  EXPECT_EQ(posing.resultCode, 0x8007065Bu);
  EXPECT_TRUE(posing.items.empty());
  EXPECT_FALSE(dispatcher_->Register("NoSuchHandler", [](TestFrame&, TestDispatcher::Context&) { return 0u; }));
  EXPECT_FALSE(dispatcher_->Register("", [](TestFrame&, TestDispatcher::Context&) { return 0u; }));
}

TEST_F(CommandTableTest, TheDispatchersOwnAnswers) {
  struct Case {
    int id;
    std::size_t items;
    bool admin;
    DWORD result;
    std::vector<std::u16string> answer;
  } cases[] = {
      {3, 0, false, 0, {u"8.05.04"}},
      {36, 0, false, 0, {u"6", u"1", u"7601", u"2", u"Service Pack 1"}},
      {153, 0, false, 0, {u"PC01"}},
      {114, 0, false, 0x80070032u, {}},
      {115, 4, true, 0, {u"0"}},
      {115, 4, false, 0x80070005u, {}},
      {115, 3, true, 0x80070057u, {}},
      {17, 0, false, 0x80073B05u, {}},
      {112, 3, true, 0x80070057u, {}},
      {112, 3, false, 0x80070005u, {}},
      {11, 2, false, 0x80070005u, {}},
      {43, 1, false, 5, {}},
  };
  for (const Case& c : cases) {
    TestFrame frame = Request(c.id, c.items);
    EXPECT_EQ(Send(frame, c.admin), 0);
    EXPECT_EQ(frame.ID, c.id);
    EXPECT_EQ(frame.resultCode, c.result) << c.id;
    std::vector<std::u16string> answer;
    for (const auto& item : frame.items) answer.push_back(item.value);
    EXPECT_EQ(answer, c.answer) << c.id;
  }
}

TEST_F(CommandTableTest, ConditionalAccessRules) {
  RegisterStubs();
  // 42: only a non-zero first item needs an administrator.
  TestFrame plain = Request(42, 0);
  plain.AddDataString(u"0");
  Send(plain, false);
  EXPECT_EQ(plain.resultCode, 0x80071234u);
  // 152: a query is anyone's; a change is an administrator's.
  TestFrame query;
  query.ID = 152;
  query.AddDataString(u"1", u"query");
  Send(query, false);
  EXPECT_EQ(query.resultCode, 0x80071234u);
  TestFrame change;
  change.ID = 152;
  change.AddDataString(u"1", u"set");
  Send(change, false);
  EXPECT_EQ(change.resultCode, 0x80070005u);
  // 48: a non-administrator's own session only, and only with his token. The active session (-1) is
  // served as the one checked, whichever is active when the helper is asked.
  std::vector<std::int32_t> asked, served;
  std::int32_t active = 8;
  dispatcher_->SetSessionOwner([&](std::int32_t& session, const kes::accounts::TokenPtr& client) {
    asked.push_back(session);
    if (session == -1) session = active;
    return session == 7 && client == token_;
  });
  dispatcher_->SetHelperForwarder([&](TestFrame& frame, TestDispatcher::Context&, const CommandRow&) {
    served.push_back(frame.session);
    frame.frameType = 1;
    frame.resultCode = kHelperCode;
  });
  for (const auto& [session, activeNow] : {std::pair{7, 8}, {8, 8}, {-1, 8}, {-1, 7}}) {
    active = activeNow;
    TestFrame handOver = Request(48, 0);
    handOver.session = session;
    Send(handOver, false);
    const bool own = session == 7 || (session == -1 && activeNow == 7);
    EXPECT_EQ(handOver.resultCode, own ? kHelperCode : 5u) << session << " " << activeNow;
  }
  EXPECT_EQ(asked, (std::vector<std::int32_t>{7, 8, -1, -1}));
  EXPECT_EQ(served, (std::vector<std::int32_t>{7, 7}));
  // 151: the user side is a non-administrator's in his own session only; the computer's side anyone's.
  struct Refresh {
    bool userSide;
    std::int32_t session;
    DWORD result;
  } const refreshes[] = {{true, 8, 0x80070005u}, {true, -2, 0x80070005u}, {true, 7, 0x80071234u},
                         {false, 8, 0x80071234u}};
  for (const Refresh& r : refreshes) {
    TestFrame refresh;
    refresh.ID = 151;
    refresh.session = r.session;
    refresh.AddDataString(r.userSide ? u"1" : u"0", u"UsrSide");
    Send(refresh, false);
    EXPECT_EQ(refresh.resultCode, r.result) << r.userSide << " " << r.session;
  }
  TestFrame tokenless = Request(48, 0);
  tokenless.session = 7;
  TestDispatcher::Context none;
  dispatcher_->Dispatch(tokenless, none);
  EXPECT_EQ(tokenless.resultCode, 5u);
  // An impersonating row without a client token does not run as the agent.
  TestFrame registry = Request(19, 4);
  TestDispatcher::Context context;
  context.clientIsAdmin = true;
  const int before = calls_;
  dispatcher_->Dispatch(registry, context);
  EXPECT_EQ(registry.resultCode, 0x80070005u);
  EXPECT_EQ(calls_, before);
}

TEST_F(CommandTableTest, HandlersThatMayAskAHelperPassItsAnswerOn) {
  // A handler that got a helper's answer leaves it in the frame: a plain code, or an HRESULT of another
  // facility, reaches the client as it came. One that answered nothing has its code answered W.
  for (DWORD helperCode : {DWORD{1}, DWORD{0x80004005u}, DWORD{0}})
    for (bool answered : {true, false}) {
      for (const CommandRow& row : CommandTable())
        if (!row.handler.empty() && row.route != Route::Own)
          dispatcher_->Register(row.handler, [&](TestFrame& frame, TestDispatcher::Context&) {
            frame.RemoveAllData();
            frame.AddDataString(u"helper");
            if (answered) {
              frame.frameType = 1;
              frame.resultCode = helperCode;
            }
            // As the agent's handlers do: the answer's code, else their own.
            return answered ? static_cast<DWORD>(frame.resultCode) : DWORD{87};
          });
      for (int id : {25, 26, 27, 28, 29, 30, 97, 100, 83, 84, 95, 96, 18, 33, 49, 151}) {
        TestFrame frame = Request(id, 1);
        EXPECT_EQ(Send(frame, true), 0);
        EXPECT_EQ(frame.frameType, 1);
        EXPECT_EQ(frame.resultCode, answered ? helperCode : 0x80070057u) << id << " " << helperCode;
        ASSERT_EQ(frame.items.size(), 1u) << id;
        EXPECT_EQ(frame.items[0].value, u"helper");
      }
    }
}

// A locked row's handler that hands the connection over sends its answer once the request lock is free: a
// client that never reads it (its send waits here until the test lets it go) holds back no other client's
// 94 or 98.
TEST_F(CommandTableTest, AnAnswerSentAfterAHandOverHoldsNoOtherRequestBack) {
  std::promise<void> sending, letGo;
  const std::shared_future<void> released = letGo.get_future().share();
  ASSERT_TRUE(dispatcher_->Register("RemoteControlSessionRequest", [&](TestFrame& frame, TestDispatcher::Context& context) {
    if (frame.items[0].value == u"never reads")
      context.afterLock = [&sending, released] {
        sending.set_value();
        released.wait();
      };
    context.handedOver = true;
    return DWORD{0};
  }));
  ASSERT_TRUE(dispatcher_->Register("GetPerformanceCounters", [](TestFrame& frame, TestDispatcher::Context&) {
    frame.RemoveAllData();
    return DWORD{0};
  }));
  std::thread stalled([&] {
    TestFrame frame = Request(98, 1);
    frame.items[0].value = u"never reads";
    EXPECT_EQ(Send(frame, true), 1);
  });
  sending.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    TestFrame counters = Request(94, 1), control = Request(98, 1);
    EXPECT_EQ(Send(counters, true), 0);
    EXPECT_EQ(counters.resultCode, 0u);
    EXPECT_EQ(Send(control, true), 1);
  });
  // A hang guard only: the others never wait on the stalled client.
  EXPECT_EQ(others.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  letGo.set_value();
  stalled.join();
  others.wait();
}

#include <functional>

#include "platform/accounts/sid.h"
#include "platform/machine/journal.h"
#include "platform/printers/printers.h"
#include "records/recordprinter.h"
#include "services/operator/remoteactions.h"
#include "services/operator/tests/resource_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

constexpr char16_t kPatUser[] = u"WinNT://PC01/pat,user";
constexpr char16_t kLaserJet[] = u"\\\\SRV01\\LaserJet";

using Arg = KesBaseArgument;
Arg T(const char16_t* text) { return Arg::Text(std::u16string(text)); }
const Arg kNull = Arg::Text(std::nullopt);
Arg N(std::int64_t number) { return Arg::Number(number); }

// The KesBase calls the remote actions made, with their arguments.
struct CallLog {
  std::mutex lock;
  std::vector<std::pair<std::string, KesBaseArguments>> calls;
};

OMacShare Share(const char16_t* name, const char16_t* path, const char16_t* comment) {
  OMacShare share;
  share.SetName(name);
  share.SetPath(path);
  share.SetComment(comment);
  return share;
}

class RemoteActionTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    SetKesBaseCallTap([log = log_](const char* call, const KesBaseArguments& arguments) {
      std::lock_guard guard(log->lock);
      log->calls.emplace_back(call, arguments);
    });
    pc01_ = Open(u"PC01");
    pat_ = OUserObjectHandle(Open(kPatUser, ONetworkObjectHandle::kUser));
    ASSERT_EQ(computer_.BindResolve(u"PC01"), S_OK);
  }
  void TearDown() override {
    SetKesBaseCallTap(nullptr);
    ResourceTest::TearDown();
  }


 public:
  std::vector<std::pair<std::string, KesBaseArguments>> TakeCalls() {
    std::lock_guard guard(log_->lock);
    return std::exchange(log_->calls, {});
  }
  std::int64_t LastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(Root(u"PC01").journal().lastSeq(seq), 0u);
    return seq;
  }
  // The operations journalled on PC01 after seq, logons left out.
  std::vector<std::string> JournalAfter(std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(Root(u"PC01").journal().entries(seq, entries), 0u);
    std::vector<std::string> ops;
    for (const kes::machine::JournalEntry& e : entries)
      if (!(e.facility == u"accounts" && e.op == u"logon")) ops.push_back(kes::text::toUtf8(e.op));
    return ops;
  }

  std::string Read(const std::function<HRESULT(CoreObjects::ODataObjectList)>& read) {
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(read(list), S_OK);
    return PrintRecordList(list);
  }
  std::string Shares() { return Read([&](auto list) { return computer_.get_Shares(list); }); }
  std::string Files() { return Read([&](auto list) { return computer_.get_OFiles(list, nullptr, nullptr); }); }
  std::string Sessions() { return Read([&](auto list) { return computer_.get_OSessions(list); }); }
  std::string Printers() { return Read([&](auto list) { return computer_.get_Printers(list, nullptr, 1, 1); }); }
  std::string Maps() { return Read([&](auto list) { return computer_.get_LocalDrives(list, nullptr, 0, 1); }); }
  // "Persist" of the console user's map of the drive; -1 without one.
  int MapPersists(const char16_t* drive) {
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(computer_.get_LocalDrives(list, nullptr, 0, 1), S_OK);
    for (int position = list.GetHeadPosition(); position != 0;) {
      const OMacDrive map(list.GetNext(position));
      if (map.GetDevName().GetWString() == drive) return map.GetPersist() ? 1 : 0;
    }
    return -1;
  }
  std::u16string PatsDefaultPrinter() {
    kes::accounts::Sid pat;
    EXPECT_EQ(kes::accounts::Sid::parse(u"S-1-5-21-1004336348-1177238915-682003330-1000", pat), 0u);
    std::u16string name;
    kes::printers::Printers(Root(u"PC01")).defaultPrinter(pat, name);
    return name;
  }

 protected:
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  ONetworkObjectHandle pc01_;
  OUserObjectHandle pat_;
  const OUserObjectHandle nobody_;
  CKesComputer computer_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ActionCase {
  const char* request;
  std::function<retcode(IOperator&, const ONetworkObjectHandle&, const OUserObjectHandle& pat,
                        const OUserObjectHandle& nobody)>
      run;
  const char* call;  // the KesBase operation, also the journal's
  KesBaseArguments arguments;
  std::function<void(RemoteActionTest&)> effect;
};

// In order: each row works on what the rows before it left.
std::vector<ActionCase> ActionCases() {
  using H = const ONetworkObjectHandle&;
  using U = const OUserObjectHandle&;
  return {
      {"execComputer_Share_Add",
       [](IOperator& s, H h, U, U) { return s.execComputer_Share_Add(h, Share(u"Plans", u"C:\\Docs\\Plans", u"Floor plans"), {}); },
       "exec_Share_Add", {T(u"Plans"), T(u"C:\\Docs\\Plans"), T(u"Floor plans")},
       [](RemoteActionTest& t) { EXPECT_TRUE(Has(t.Shares(), "\"Floor plans\"")) << t.Shares(); }},
      {"execComputer_Share_Modify",
       [](IOperator& s, H h, U, U) {
         OMacShare share = Share(u"Plans", u"C:\\Elsewhere", u"Plans of the floors");
         share.SetMaxUse(3);
         return s.execComputer_Share_Modify(h, share, {});
       },
       "exec_Share_Modify", {T(u"Plans"), T(u"Plans of the floors"), N(3)},
       [](RemoteActionTest& t) {
         EXPECT_TRUE(Has(t.Shares(), "\"Plans of the floors\"")) << t.Shares();
         EXPECT_FALSE(Has(t.Shares(), "Elsewhere"));
       }},
      {"execComputer_Share_Remove", [](IOperator& s, H h, U, U) { return s.execComputer_Share_Remove(h, u"Plans", {}); },
       "exec_Share_Remove", {T(u"Plans")}, [](RemoteActionTest& t) { EXPECT_FALSE(Has(t.Shares(), "Plans")); }},
      {"execComputer_NetOFileDel", [](IOperator& s, H h, U, U) { return s.execComputer_NetOFileDel(h, 101, {}); },
       "exec_NetOFileDel", {N(101)},
       [](RemoteActionTest& t) {
         EXPECT_FALSE(Has(t.Files(), "a.txt"));
         EXPECT_TRUE(Has(t.Files(), "Plans"));
       }},
      {"execComputer_NetSessionDel", [](IOperator& s, H h, U, U) { return s.execComputer_NetSessionDel(h, u"LAPTOP7", nullptr, {}); },
       "exec_NetSessionDel", {T(u"LAPTOP7"), kNull},
       [](RemoteActionTest& t) {
         EXPECT_FALSE(Has(t.Sessions(), "LAPTOP7"));
         EXPECT_TRUE(Has(t.Sessions(), "Guest"));
       }},
      {"execComputer_Printer_Share", [](IOperator& s, H h, U, U) { return s.execComputer_Printer_Share(h, u"Receipt", u"ReceiptQ", {}); },
       "exec_localPrinter_Share", {T(u"Receipt"), T(u"ReceiptQ")},
       [](RemoteActionTest& t) { EXPECT_TRUE(Has(t.Printers(), "\"ReceiptQ\"")); }},
      {"execComputer_Printer_UnShare", [](IOperator& s, H h, U, U) { return s.execComputer_Printer_UnShare(h, u"Receipt", {}); },
       "exec_localPrinter_UnShare", {T(u"Receipt")},
       [](RemoteActionTest& t) { EXPECT_FALSE(Has(t.Printers(), "ReceiptQ")); }},
      {"execComputer_userPrinter_Add",
       [](IOperator& s, H h, U, U nobody) { return s.execComputer_userPrinter_Add(h, kLaserJet, 5, nobody, {}); },
       "exec_userPrinter_Add", {T(kLaserJet), N(1), kNull},
       [](RemoteActionTest& t) { EXPECT_TRUE(Has(t.Printers(), "\\\\SRV01\\LaserJet")); }},
      {"execComputer_Printer_SetAsUserDefault",
       [](IOperator& s, H h, U, U nobody) { return s.execComputer_Printer_SetAsUserDefault(h, kLaserJet, nobody, {}); },
       "exec_Printer_SetAsUserDefault", {T(kLaserJet), kNull},
       [](RemoteActionTest& t) { EXPECT_EQ(t.PatsDefaultPrinter(), kLaserJet); }},
      {"execComputer_userPrinter_Remove",
       [](IOperator& s, H h, U pat, U) { return s.execComputer_userPrinter_Remove(h, kLaserJet, pat, {}); },
       "exec_userPrinter_Remove", {T(kLaserJet), T(u"PC01\\pat")},
       [](RemoteActionTest& t) { EXPECT_FALSE(Has(t.Printers(), "LaserJet")); }},
      {"execComputer_Printer_Remove", [](IOperator& s, H h, U, U) { return s.execComputer_Printer_Remove(h, u"Receipt", {}); },
       "exec_localPrinter_Remove", {T(u"Receipt")}, [](RemoteActionTest& t) { EXPECT_FALSE(Has(t.Printers(), "Receipt")); }},
      {"execComputer_DriveMap_Add",
       [](IOperator& s, H h, U, U nobody) {
         return s.execComputer_DriveMap_Add(h, nobody, u"X:", u"\\\\SRV01\\Public", -1, u"KESTRAVA\\anna", u"", {});
       },
       "exec_NetMap_Add", {T(u""), T(u"X:"), T(u"\\\\SRV01\\Public"), N(1), T(u"KESTRAVA\\anna"), kNull},
       [](RemoteActionTest& t) { EXPECT_EQ(t.MapPersists(u"X:"), 1) << t.Maps(); }},
      {"execComputer_DriveMap_SetPersistent",
       [](IOperator& s, H h, U, U nobody) { return s.execComputer_DriveMap_SetPersistent(h, nobody, u"X:", 0, {}); },
       "exec_NetMap_SetPersistent", {T(u""), T(u"X:"), N(0)},
       [](RemoteActionTest& t) { EXPECT_EQ(t.MapPersists(u"X:"), 0); }},
      {"execComputer_DriveMap_Remove",
       [](IOperator& s, H h, U, U nobody) { return s.execComputer_DriveMap_Remove(h, nobody, u"X:", 7, {}); },
       "exec_NetMap_Remove", {T(u""), T(u"X:"), N(1)}, [](RemoteActionTest& t) { EXPECT_FALSE(Has(t.Maps(), "\"X:\"")); }},
  };
}

TEST_F(RemoteActionTest, EachActionReachesItsKesBaseCallAndChangesPC01) {
  const std::vector<ActionCase> cases = ActionCases();
  ASSERT_EQ(cases.size(), 14u);
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.request);
    const std::int64_t seq = LastSeq();
    const std::size_t before = tap_.Count();
    EXPECT_EQ(c.run(Service(), pc01_, pat_, nobody_), HR(0));
    {
      std::lock_guard guard(tap_.lock);
      EXPECT_EQ(tap_.entered.size(), before + 1);
      EXPECT_EQ(tap_.entered.back(), c.request);
    }
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.call);
    EXPECT_EQ(calls[0].second, c.arguments);
    EXPECT_EQ(JournalAfter(seq), std::vector<std::string>{c.call});
    c.effect(*this);
  }
}

TEST_F(RemoteActionTest, AnUnbindableHandleGives13AndTouchesNothing) {
  ONetworkObjectHandle stale;
  stale.SetBindString(u"LDAP://CN=Gone,CN=Computers,DC=kestrava,DC=test");
  const ONetworkObjectHandle anna = Open(u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", ONetworkObjectHandle::kUser);
  const std::int64_t seq = LastSeq();
  const std::string shares = Shares(), printers = Printers(), maps = Maps();
  for (const ActionCase& c : ActionCases()) {
    SCOPED_TRACE(c.request);
    for (const ONetworkObjectHandle& handle : {stale, anna, ONetworkObjectHandle()})
      EXPECT_EQ(c.run(Service(), handle, pat_, nobody_), HR(13));
  }
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(JournalAfter(seq).empty());
  EXPECT_EQ(Shares(), shares);
  EXPECT_EQ(Printers(), printers);
  EXPECT_EQ(Maps(), maps);
  // Session times move with the clock: the sessions and open files are there by name.
  EXPECT_TRUE(Has(Sessions(), "LAPTOP7"));
  EXPECT_TRUE(Has(Sessions(), "Guest"));
  EXPECT_TRUE(Has(Files(), "a.txt"));
}

TEST_F(RemoteActionTest, KesBaseFailuresComeBackAsTheirCode) {
  const std::int64_t seq = LastSeq();
  EXPECT_EQ(Service().execComputer_Share_Remove(pc01_, u"NoSuchShare", {}), HR(0x80070906u));
  EXPECT_EQ(Service().execComputer_NetOFileDel(pc01_, 0xFFFFFFFFu, {}), HR(0x80070000u | 2314u));
  const auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, KesBaseArguments{N(0xFFFFFFFFu)});
  EXPECT_TRUE(JournalAfter(seq).empty());
}

TEST(RemoteActionArguments, MissingKeysReadAsEmptyTextsZerosAndEmptyRecords) {
  // A share record without "MaxUse", a drive map without a user handle, texts that are absent.
  ODataObject params;
  OMacShare share;
  share.SetName(u"Docs");
  params.SetObject("_os", share);
  struct Case {
    const char* request;
    KesBaseArguments expected;
  } const cases[] = {
      {"execComputer_Share_Modify", {T(u"Docs"), T(u""), N(0)}},
      {"execComputer_Share_Add", {T(u"Docs"), T(u""), T(u"")}},
      {"execComputer_DriveMap_Add", {T(u""), T(u""), T(u""), N(0), kNull, kNull}},
      {"execComputer_userPrinter_Remove", {T(u""), T(u"")}},
      {"execComputer_userPrinter_Add", {T(u""), N(0), kNull}},
      {"execComputer_NetSessionDel", {kNull, kNull}},
      {"execComputer_NetOFileDel", {N(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const DispatchRow* row = FindDispatchRow(c.request);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->action, nullptr);
    KesBaseArguments seen;
    SetKesBaseCallTap([&seen](const char*, const KesBaseArguments& arguments) { seen = arguments; });
    CKesComputer unbound;  // the call itself fails on an unbound object; the arguments are what counts
    row->action->exec(unbound, params);
    SetKesBaseCallTap(nullptr);
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing

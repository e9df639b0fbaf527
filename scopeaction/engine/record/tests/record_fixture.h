// Test support for the run record: a fresh fixture network with this computer TESTHOST and the machines'
// clock held still, members with live or stored values, the fixture run that the golden files pin, and
// readers that summarise a run record's documents as short texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outside/kesbase/tests/files_fixture.h"
#include "platform/machine/clock.h"
#include "records/queryresult.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/model/member.h"

namespace kes::testing {

// 2013-01-07 09:00 UTC: 10:00 in the tests' time zone.
constexpr ULONGLONG kRunTime = 130020228000000000ULL;
constexpr ULONGLONG kOneDay = 864000000000ULL;
constexpr const char16_t* kWS01 = u"LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test";
constexpr const char16_t* kWS02 = u"LDAP://CN=WS02,OU=Lab,OU=Workstations,DC=kestrava,DC=test";
constexpr const char16_t* kSRV01 = u"LDAP://CN=SRV01,CN=Computers,DC=kestrava,DC=test";

inline std::string S(const QString& text) { return text.toStdString(); }

// A member of a class with its value; live values came from a query, the others from inventory data
// stored at `stored` (seconds since 1970; 0 gives the stamp no value).
inline SAO_MEMBER Member(const char16_t* name, SAO_DATATYPE type, const char16_t* category, const char16_t* value,
                         bool live, std::int64_t stored = 0) {
  SAO_MEMBER m;
  m.SetAsAttribute(u"Computer", name, u"", type, SDST_NONE, 0, 1, 0, 0, 0, 0, category, 1);
  m.SetValueAsString(value);
  Services::KCoS::Operator::OQryResult status;
  status.SetInfoLoaded(live);
  if (!live && stored) status.SetLastUpdate(static_cast<std::uint64_t>(stored));
  m.SetObjectStatus(status);
  return m;
}

class RecordTest : public KesBaseFilesTest {
 protected:
  void SetUp() override {
    KesBaseFilesTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(kRunTime, 1000);
    kes::machine::setClock(clock_);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    KesBaseFilesTest::TearDown();
  }

  static QString Folder() { return QStringLiteral("C:\\Output\\Disk Audit"); }
  std::filesystem::path FolderPath() const { return Drive() / "Output" / "Disk Audit"; }

  // Three computers: WS01 good with a child share, SRV01 partial, WS02 failed with a nested error node
  // of its spooler service and entries of every kind; metadata for both classes.
  static retcode WriteFixtureRun(nsScopeActionData::CKesSA_Database& db, KSAS_DATAMODE mode = KSAS_NORMAL) {
    using namespace nsScopeActionData;
    const retcode opened = db.initializeWrite(Folder(), Q(u"Disk Audit"), Q(u"Free space and shares"),
                                              Q(u"Anna Berg [KESTRAVA\\anna]"), ST_COMPUTERS, mode, 1, 0);
    if (!opened.IsSuccess()) return opened;
    const LONG computerClass = db.metadata_AddNode(Q(u"Computer"), 0);
    const LONG shareClass = db.metadata_AddNode(Q(u"Share"), computerClass);
    const SAO_MEMBER freeSpace = Member(u"Free Space", SDT_UINT64, u"Disk", u"1024", true);
    const SAO_MEMBER os = Member(u"Operating System", SDT_TEXT, u"System", u"Windows 7", false, 1357462800);
    const SAO_MEMBER owner = Member(u"Owner", SDT_TEXT, u"", u"Anna & <Berg>", true);
    const SAO_MEMBER path = Member(u"Share Path", SDT_TEXT, u"Share", u"C:\\Windows", false);
    for (const SAO_MEMBER* m : {&freeSpace, &os, &owner}) db.metadata_AddProperty(computerClass, *m);
    db.metadata_AddProperty(shareClass, path);

    const LONG ws01 = db.data_AddNode(Q(u"Computer"), Q(kWS01), 0);
    for (const SAO_MEMBER* m : {&freeSpace, &os, &owner}) db.data_RegisterProperty(ws01, *m);
    const LONG share = db.data_AddNode(Q(u"Share"), Q(u"ADMIN$"), ws01);
    db.data_RegisterProperty(share, path);
    db.CloseHandleReport(share);
    db.CloseHandleReport(ws01);
    db.log_RegisterGoodNode(ST_COMPUTERS, Q(kWS01), 0);

    const LONG srv01 = db.data_AddNode(Q(u"Computer"), Q(kSRV01), 0);
    db.data_RegisterProperty(srv01, freeSpace);
    db.CloseHandleReport(srv01);
    db.log_RegisterGoodNode(ST_COMPUTERS, Q(kSRV01), 1);

    const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, Q(kWS02), 0);
    db.log_RegisterError(failed, EDO_CRITICAL, nullptr, u"The computer did not answer.");
    db.log_RegisterError(failed, EDO_CONDITION, u"Free Space", u"The value could not be read.");
    db.log_RegisterError(failed, EDO_QUERY_OBJECTS, u"Share", u"Access is denied.");
    const LONG spooler = db.log_AddErrorNode(ST_COMPUTERS, Q(u"Spooler"), failed);
    db.log_RegisterError(spooler, EDO_REPORT, u"Start Mode", u"Not found.");
    db.log_RegisterError(spooler, EDO_SET, u"Start Mode", u"Access is denied.");
    db.log_RegisterError(spooler, EDO_EXECUTE, nullptr, u"The service did not start.");
    db.log_RegisterError(spooler, EDO_EXECUTE, u"Stop", nullptr);  // no message: never listed
    db.CloseHandleLog(spooler);
    db.CloseHandleLog(failed);

    SA_EXEC_RUNSTAT stat;
    stat.sRunOperator = Q(u"Anna Berg [KESTRAVA\\anna]");
    stat.execMode = mode;
    stat.tsRunTime = NowStamp();
    stat.tsDuration.SetTimeSpan(65);
    stat.rcError = retcode(DWORD{0});
    stat.dwGoodNodesCount = 1;
    stat.dwPartialNodesCount = 1;
    stat.dwBadNodesCount = 1;
    db.add_RunStatistics(stat);
    return db.complete();
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
};

}  // namespace kes::testing

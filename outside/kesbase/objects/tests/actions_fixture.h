// Test support for the computer object's actions: the journal entries an action leaves on a computer,
// and acting as a non-administrator of it through a registered alternate credential.
#pragma once

#include <string>
#include <vector>

#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"

namespace kes::testing {

class ActionsTest : public ObjectsTest {
 public:
  static machine::Machine Root(const char16_t* name) {
    machine::Machine m;
    EXPECT_EQ(machine::Machine::open(name, m), 0u);
    return m;
  }
  static std::int64_t LastSeq(const char16_t* computer) {
    std::int64_t seq = 0;
    EXPECT_EQ(Root(computer).journal().lastSeq(seq), 0u);
    return seq;
  }
  static std::vector<machine::JournalEntry> EntriesAfter(const char16_t* computer, std::int64_t seq) {
    std::vector<machine::JournalEntry> entries;
    EXPECT_EQ(Root(computer).journal().entries(seq, entries), 0u);
    return entries;
  }
  // The entries after `seq` but those of the logons of a registered credential's account, which every
  // call acting as that account makes, reads too: its logon, and a row of failures it cleared.
  static std::vector<machine::JournalEntry> ChangesAfter(const char16_t* computer, std::int64_t seq) {
    std::vector<machine::JournalEntry> out;
    for (machine::JournalEntry& e : EntriesAfter(computer, seq))
      if (e.facility != u"accounts" || (e.op != u"logon" && e.op != u"clearBadPasswords")) out.push_back(std::move(e));
    return out;
  }

 protected:
  void TearDown() override {
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
    ObjectsTest::TearDown();
  }

  // From now on the object acts on PC01 as "pat", one of its users who is no administrator.
  static void ActAsPat(CKesComputer& pc01) { ActAs(pc01, "pat", "Pat#2012"); }

  // From now on the object acts on PC01 as that user of PC01.
  static void ActAs(CKesComputer& pc01, const char* user, const char* password) {
    KesCredentials::KESCRED_REALM realm;
    ASSERT_EQ(pc01.get_CredentialsRealm(realm), S_OK);
    KesCredentials::KESCREDENTIALS credential;
    credential.csUser = QString::fromUtf8(user);
    credential.csDomain = QStringLiteral("PC01");
    credential.csPassword = QString::fromUtf8(password);
    ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), S_OK);
  }
};

}  // namespace kes::testing

// Test support for KesBase's directory objects: a fresh copy of the fixture network, the process's clock
// held at 2013-01-10 12:00 UTC, and the bind strings the tests meet.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QString>
#include <QStringList>

#include "platform/machine/clock.h"
#include "outside/kesbase/tests/files_fixture.h"
#include "platform/testing/network_root.h"

namespace kes::testing {

inline const char16_t* const kAnna = u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
inline const char16_t* const kLena = u"LDAP://CN=Lena Holm,OU=Contractors,OU=Staff,DC=kestrava,DC=test";
inline const char16_t* const kSmith = u"LDAP://CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test";
inline const char16_t* const kHelpdesk = u"LDAP://CN=Helpdesk,CN=Groups,DC=kestrava,DC=test";
inline const char16_t* const kTier2 = u"LDAP://CN=Tier2,CN=Groups,DC=kestrava,DC=test";
inline const char16_t* const kAlpha = u"LDAP://CN=Project Alpha,OU=Staff,DC=kestrava,DC=test";
inline const char16_t* const kRecipients = u"LDAP://CN=Mail Recipients,CN=Groups,DC=kestrava,DC=test";
inline const char16_t* const kWs01 = u"LDAP://CN=WS01,OU=Workstations,DC=kestrava,DC=test";
inline const char16_t* const kLabtech = u"WinNT://WS01,computer/labtech";
inline const char16_t* const kLabOperators = u"WinNT://WS01,computer/Lab Operators";

// 2013-01-10 12:00:00 UTC as FILETIME.
inline constexpr unsigned long long kNow = 130022928000000000ull;

class ObjectsTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<machine::ManualClock>(kNow);
    machine::setClock(clock_);
  }
  void TearDown() override {
    machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  std::string DirectoryText() const {
    std::ifstream in(root_ / "directory.ldif", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<machine::ManualClock> clock_;
};

inline std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace kes::testing

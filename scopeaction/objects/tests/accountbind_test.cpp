#include "scopeaction/objects/accountbind.h"

#include <gtest/gtest.h>

#include "outside/kesbase/objects/rootobject.h"
#include "platform/testing/network_root.h"

namespace {

using kes::testing::NetworkRootTest;

class AccountBindTest : public NetworkRootTest {};

TEST_F(AccountBindTest, LocalNamesTakeTheObjectsContainer) {
  struct Case {
    const char16_t* object;
    const char16_t* account;
    HRESULT result;
    const char16_t* bind;
    int boundKind;  // what the bind string names, KES_OTYPE_UNKNOWN when it is not to be bound
  };
  const Case cases[] = {
      {u"WinNT://WS01,computer/labtech", u".\\Lab Operators", S_OK, u"WinNT://WS01,computer/Lab Operators",
       KES_OTYPE_GROUP},
      {u"WinNT://WS01,computer/labtech", u"Lab Operators", S_OK, u"WinNT://WS01,computer/Lab Operators",
       KES_OTYPE_GROUP},
      {u"WinNT://PC01,computer/pat", u".\\Kiosk Operators", S_OK, u"WinNT://PC01,computer/Kiosk Operators",
       KES_OTYPE_GROUP},
      {u"WinNT://KESTRAVA/lholm", u".\\Helpdesk", S_OK, u"WinNT://KESTRAVA/Helpdesk", KES_OTYPE_GROUP},
      {u"WinNT://WS01,computer/labtech", u"KESTRAVA\\Helpdesk", S_OK, u"WinNT://KESTRAVA/Helpdesk", KES_OTYPE_GROUP},
      {u"WinNT://WS01,computer/labtech", u"", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      // Texts whose separators would name another object than the account written: a name cut short at a
      // second backslash, another computer's group, a class given in the domain, an empty part.
      {u"WinNT://WS01,computer/labtech", u"KESTRAVA\\Helpdesk\\Tier2", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      {u"WinNT://PC01,computer/pat", u"KESTRAVA\\WS01/Lab Operators", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      {u"WinNT://PC01,computer/pat", u"WS01,computer\\Lab Operators", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      {u"WinNT://KESTRAVA/lholm", u"WS01,computer/Lab Operators", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      {u"WinNT://WS01,computer/labtech", u"\\Helpdesk", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      {u"WinNT://WS01,computer/labtech", u"KESTRAVA\\", E_INVALIDARG, u"", KES_OTYPE_UNKNOWN},
      // A domain has no container above it: the lookup's failure, with "." kept.
      {u"WinNT://KESTRAVA", u".\\anyone", static_cast<HRESULT>(0x80072030u), u"WinNT://./anyone", KES_OTYPE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.object).toStdString() + " " + QString::fromUtf16(c.account).toStdString());
    CKesRootObject object;
    ASSERT_EQ(object.Bind(c.object), S_OK);
    QString bind = QStringLiteral("stale");
    EXPECT_EQ(GetUNCAccountBindString(object, QString::fromUtf16(c.account), &bind), c.result);
    EXPECT_EQ(bind, QString::fromUtf16(c.bind));
    if (c.boundKind == KES_OTYPE_UNKNOWN) continue;
    CKesRootObject named;
    EXPECT_EQ(named.Bind(reinterpret_cast<const char16_t*>(bind.utf16())), S_OK);
    EXPECT_EQ(named.kind(), c.boundKind);
  }

  // A NUL would end the name early where it is passed on.
  CKesRootObject labtech;
  ASSERT_EQ(labtech.Bind(u"WinNT://WS01,computer/labtech"), S_OK);
  QString cut;
  EXPECT_EQ(GetUNCAccountBindString(labtech, QStringLiteral("Lab Operators") + QChar(0) + u'x', &cut), E_INVALIDARG);
  EXPECT_EQ(cut, QString());

  CKesRootObject unbound;
  QString bind;
  EXPECT_EQ(GetUNCAccountBindString(unbound, QStringLiteral("Users"), &bind), static_cast<HRESULT>(0x8000FFFFu));
  EXPECT_EQ(bind, QStringLiteral("WinNT://./Users"));
  EXPECT_EQ(GetUNCAccountBindString(unbound, QStringLiteral("Users"), nullptr), E_INVALIDARG);
}

}  // namespace

#include "outside/kesbase/objects/rootobject.h"

#include <gtest/gtest.h>

#include "outside/kesbase/objects/container.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "outside/kesbase/objects/user.h"
#include "platform/com/largeinteger.h"

namespace {

using namespace kes::testing;
using namespace kesobjects;

class RootObjectTest : public ObjectsTest {};

TEST_F(RootObjectTest, BindingGivesTheKindOrTheReason) {
  struct Case {
    const char16_t* bind;
    HRESULT result;
    int kind;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"ldap://cn=anna berg,ou=STAFF,dc=kestrava,dc=test", S_OK, KES_OTYPE_USER, u"anna"},
      {kWs01, S_OK, KES_OTYPE_COMPUTER, u"WS01"},
      {kHelpdesk, S_OK, KES_OTYPE_GROUP, u"Helpdesk"},
      {u"LDAP://OU=Staff,DC=kestrava,DC=test", S_OK, KES_OTYPE_CONTAINER, u"Staff"},
      {u"LDAP://DC01/CN=Tier2,CN=Groups,DC=kestrava,DC=test", S_OK, KES_OTYPE_GROUP, u"Tier2"},
      {u"WinNT://KESTRAVA", S_OK, KES_OTYPE_CONTAINER, u"KESTRAVA"},
      {u"WinNT://kestrava/lholm", S_OK, KES_OTYPE_USER, u"lholm"},
      {u"WinNT://KESTRAVA/WS02,computer", S_OK, KES_OTYPE_COMPUTER, u"WS02"},
      {kLabtech, S_OK, KES_OTYPE_USER, u"labtech"},
      {kLabOperators, S_OK, KES_OTYPE_GROUP, u"Lab Operators"},
      {u"LDAP://CN=Nobody,OU=Staff,DC=kestrava,DC=test", kNoSuchObject, KES_OTYPE_UNKNOWN, u""},
      {u"WinNT://WS01,computer/nobody", kNoSuchObject, KES_OTYPE_UNKNOWN, u""},
      {u"WinNT://NOSUCH,computer/anyone", kUnknownComputer, KES_OTYPE_UNKNOWN, u""},
      {u"anna", kBadPathname, KES_OTYPE_UNKNOWN, u""},
      {u"LDAP://CN=Broken,,DC=x", kBadPathname, KES_OTYPE_UNKNOWN, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.bind)));
    CKesRootObject object;
    EXPECT_EQ(object.Bind(c.bind), c.result);
    EXPECT_EQ(object.kind(), c.kind);
    EXPECT_EQ(object.IsBound(), c.result == S_OK);
    EXPECT_EQ(object.get_Name(), Q(c.name));
  }

  // A class binds only its own kind: the caller never gets a user that is a group.
  CKesUser user;
  EXPECT_EQ(user.Bind(kHelpdesk), E_NOINTERFACE);
  EXPECT_EQ(user.kind(), KES_OTYPE_UNKNOWN);
  CKesContainer container;
  EXPECT_EQ(container.Bind(kAnna, 0), E_NOINTERFACE);
  CKesGroup group;
  EXPECT_EQ(group.BindResolve(u"KESTRAVA\\Tier2"), S_OK);
  EXPECT_EQ(group.get_Bindstring(), Q(kTier2));
}

TEST_F(RootObjectTest, BindStringStatics) {
  struct Resolve {
    int type;
    const char16_t* text;
    const char16_t* bind;
  };
  const Resolve resolves[] = {
      {KES_OTYPE_USER, u"anna", kAnna},
      {KES_OTYPE_USER, u"EMEA\\anna", u"LDAP://CN=Anna Lind,DC=emea,DC=kestrava,DC=test"},
      {KES_OTYPE_USER, u"  Lena.Holm@kestrava.test ", kLena},
      {KES_OTYPE_UNKNOWN, u"kestrava\\helpdesk", kHelpdesk},
      {KES_OTYPE_COMPUTER, u"ws01", kWs01},
      {KES_OTYPE_COMPUTER, u"PC01", u"WinNT://WORKGROUP/PC01,computer"},
      {KES_OTYPE_USER, u"WS01\\labtech", u"WinNT://KESTRAVA/WS01/labtech"},
      {KES_OTYPE_GROUP, u"WS01\\lab operators", u"WinNT://KESTRAVA/WS01/Lab Operators"},
      {KES_OTYPE_USER, u"Helpdesk", u""},
      {KES_OTYPE_USER, u"nobody", u""},
      {KES_OTYPE_USER, u"NOSUCH\\anna", u""},
      {KES_OTYPE_USER, u"", u""},
      {KES_OTYPE_GROUP, kAnna, u""},
      {KES_OTYPE_USER, u"ldap://cn=anna berg,ou=staff,dc=kestrava,dc=test", kAnna},
  };
  for (const Resolve& r : resolves)
    EXPECT_EQ(CKesRootObject::bindstring_Resolve(r.type, Q(r.text)), Q(r.bind)) << Utf8(Q(r.text));

  struct Name {
    const char16_t* bind;
    const char16_t* normalized;
    const char16_t* name;
    const char16_t* source;
    const char16_t* unc;
  };
  const Name names[] = {
      {u"LDAP://cn=anna berg,ou=staff,dc=KESTRAVA,dc=test", kAnna, u"Anna Berg", u"kestrava.test/Staff", u"KESTRAVA\\anna"},
      {kLena, kLena, u"Lena Holm", u"kestrava.test/Staff/Contractors", u"KESTRAVA\\lholm"},
      {u"winnt://kestrava/LHOLM", u"WinNT://KESTRAVA/lholm", u"Lena Holm", u"kestrava.test/Staff/Contractors",
       u"KESTRAVA\\lholm"},
      {u"WinNT://ws01,computer/LABTECH", u"WinNT://KESTRAVA/WS01/labtech", u"labtech", u"KESTRAVA/WS01", u"WS01\\labtech"},
      {u"LDAP://CN=Gone,OU=Sales,DC=kestrava,DC=test", u"LDAP://CN=Gone,OU=Sales,DC=kestrava,DC=test", u"Gone",
       u"OU=Sales,DC=kestrava,DC=test", nullptr},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(Utf8(Q(n.bind)));
    const QString normalized = CKesRootObject::bindstring_Normalize(Q(n.bind));
    EXPECT_EQ(normalized, Q(n.normalized));
    EXPECT_EQ(CKesRootObject::bindstring_Normalize(normalized), normalized);
    QString source;
    EXPECT_EQ(CKesRootObject::bindstring_getObjectName(Q(n.bind), &source), Q(n.name));
    EXPECT_EQ(source, Q(n.source));
    QString unc;
    const HRESULT hr = CKesRootObject::bindstring_toUNC(Q(n.bind), unc);
    if (n.unc) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(unc, Q(n.unc));
    } else {
      EXPECT_EQ(hr, kNoSuchObject);
      EXPECT_TRUE(unc.isEmpty());
    }
  }
}

TEST_F(RootObjectTest, ParentContainerIsTheComputerTheDomainOrTheEntryAbove) {
  struct Case {
    const char16_t* bind;
    HRESULT result;
    std::int32_t type;
    const char16_t* ntName;
    const char16_t* dn;
  };
  const Case cases[] = {
      {kAnna, S_OK, ADSNETOBJECT_OU, u"", u"OU=Staff,DC=kestrava,DC=test"},
      {kWs01, S_OK, ADSNETOBJECT_OU, u"", u"OU=Workstations,DC=kestrava,DC=test"},
      {u"LDAP://OU=Staff,DC=kestrava,DC=test", S_OK, ADSNETOBJECT_DOMAIN, u"KESTRAVA", u"DC=kestrava,DC=test"},
      {kLabtech, S_OK, ADSNETOBJECT_COMPUTER, u"WS01", u"CN=WS01,OU=Workstations,DC=kestrava,DC=test"},
      {kLabOperators, S_OK, ADSNETOBJECT_COMPUTER, u"WS01", u"CN=WS01,OU=Workstations,DC=kestrava,DC=test"},
      {u"WinNT://PC01,computer/pat", S_OK, ADSNETOBJECT_COMPUTER, u"PC01", u""},
      {u"WinNT://kestrava/lholm", S_OK, ADSNETOBJECT_NTDOMAIN, u"KESTRAVA", u"DC=kestrava,DC=test"},
      {u"WinNT://KESTRAVA/WS02,computer", S_OK, ADSNETOBJECT_NTDOMAIN, u"KESTRAVA", u"DC=kestrava,DC=test"},
      {u"WinNT://WORKGROUP/PC01,computer", S_OK, ADSNETOBJECT_NTDOMAIN, u"WORKGROUP", u""},
      {u"WinNT://KESTRAVA", kNoSuchObject, ADSNETOBJECT_OTHER, u"", u""},
      {u"LDAP://DC=kestrava,DC=test", kNoSuchObject, ADSNETOBJECT_OTHER, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.bind)));
    CKesRootObject object;
    ASSERT_EQ(object.Bind(c.bind), S_OK);
    ADSNETOBJECT parent;
    parent.m_Name = QStringLiteral("stale");
    ASSERT_EQ(object.get_ParentContainer(&parent), c.result);
    if (c.result != S_OK) {
      EXPECT_EQ(parent.m_Name, QStringLiteral("stale"));
      continue;
    }
    EXPECT_EQ(parent.m_Type, c.type);
    EXPECT_EQ(parent.m_NTName, Q(c.ntName));
    EXPECT_EQ(parent.m_DN, Q(c.dn));
  }

  ADSNETOBJECT pc01;
  CKesRootObject pat;
  ASSERT_EQ(pat.Bind(u"WinNT://PC01,computer/pat"), S_OK);
  ASSERT_EQ(pat.get_ParentContainer(&pc01), S_OK);
  EXPECT_EQ(pc01.m_CanonicalName, QStringLiteral("WORKGROUP/PC01"));
  EXPECT_EQ(pc01.m_Description, QStringLiteral("Front desk"));

  CKesRootObject unbound;
  EXPECT_EQ(unbound.get_ParentContainer(&pc01), kNotBound);
  EXPECT_EQ(pat.get_ParentContainer(nullptr), E_INVALIDARG);
}

TEST_F(RootObjectTest, AttributesComeInTheFormOfTheirSyntax) {
  CKesRootObject lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);

  CComVariant v;
  ASSERT_EQ(lena.GetAD_Attribute(u"pwdLastSet", &v), S_OK);
  ASSERT_EQ(v.vt, VT_DISPATCH);
  IADsLargeInteger* li = nullptr;
  ASSERT_EQ(v.pdispVal->QueryInterface(IID_IADsLargeInteger, reinterpret_cast<void**>(&li)), S_OK);
  LONG high = 0, low = 0;
  li->get_HighPart(&high);
  li->get_LowPart(&low);
  li->Release();
  EXPECT_EQ((static_cast<long long>(high) << 32) | static_cast<std::uint32_t>(low), 130014720000000000LL);

  v.Clear();
  ASSERT_EQ(lena.GetAD_Attribute(u"objectSid", &v), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  kes::accounts::Sid sid;
  ASSERT_EQ(kes::accounts::Sid::fromBytes({static_cast<const BYTE*>(data), v.parray->rgsabound[0].cElements}, sid),
            ERROR_SUCCESS);
  SafeArrayUnaccessData(v.parray);
  EXPECT_EQ(sid.text(), u"S-1-5-21-67305985-134678021-202050057-1122");

  v.Clear();
  ASSERT_EQ(lena.GetAD_Attribute(u"OTHERTELEPHONE", &v), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(v.parray->rgsabound[0].cElements, 2u);
  CComVariant second;
  const LONG one = 1;
  SafeArrayGetElement(v.parray, &one, &second);
  EXPECT_EQ(BstrView(second.bstrVal), u"+46 70 555 0144");

  struct Scalar {
    const char16_t* attribute;
    VARTYPE vt;
    const char16_t* text;
  };
  const Scalar scalars[] = {
      {u"msNPAllowDialin", VT_BOOL, u"-1"},
      {u"userAccountControl", VT_I4, u"512"},
      {u"whenCreated", VT_DATE, u"2012-03-01T09:00:00"},
      {u"title", VT_BSTR, u"Consultant"},
      {u"lastLogon", VT_DISPATCH, nullptr},
  };
  for (const Scalar& s : scalars) {
    CComVariant value;
    ASSERT_EQ(lena.GetAD_Attribute(s.attribute, &value), S_OK) << Utf8(Q(s.attribute));
    EXPECT_EQ(value.vt, s.vt);
    if (!s.text) continue;
    CComVariant text;
    ASSERT_EQ(VariantChangeType(&text, &value, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(text.bstrVal), s.text);
  }

  CComVariant missing;
  EXPECT_EQ(lena.GetAD_Attribute(u"manager", &missing), kPropertyNotFound);
  EXPECT_EQ(missing.vt, VT_EMPTY);
  CComVariant text(u"S-1-5-32-544");
  EXPECT_EQ(lena.SetAD_Attribute(u"objectSid", &text), kUnwillingToPerform);

  CKesRootObject local;
  ASSERT_EQ(local.Bind(kLabtech), S_OK);
  EXPECT_EQ(local.GetAD_Attribute(u"description", &missing), kPropertyNotFound);
}

TEST_F(RootObjectTest, StagedValuesWaitForSetInfoWhichWritesAllOrNothing) {
  CKesRootObject lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  lena.m_CachingPair[0] = lena.m_CachingPair[1] = 0;

  CComVariant title(u"Architect");
  ASSERT_EQ(lena.SetAD_Attribute(u"title", &title), S_OK);
  SAFEARRAY* phones = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  CComVariant phone(u"+46 8 555 0199");
  const LONG zero = 0;
  SafeArrayPutElement(phones, &zero, &phone);
  CComVariant list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = phones;
  ASSERT_EQ(lena.SetAD_Attribute(u"otherTelephone", &list), S_OK);
  CComVariant empty;
  ASSERT_EQ(lena.SetAD_Attribute(u"homeDrive", &empty), S_OK);

  CComVariant read;
  ASSERT_EQ(lena.GetAD_Attribute(u"title", &read), S_OK);
  EXPECT_EQ(BstrView(read.bstrVal), u"Consultant");  // staged, not written

  const std::string before = DirectoryText();
  ASSERT_EQ(lena.SetInfo(), S_OK);
  EXPECT_NE(DirectoryText(), before);
  read.Clear();
  ASSERT_EQ(lena.GetAD_Attribute(u"title", &read), S_OK);
  EXPECT_EQ(BstrView(read.bstrVal), u"Architect");
  read.Clear();
  ASSERT_EQ(lena.GetAD_Attribute(u"otherTelephone", &read), S_OK);
  EXPECT_EQ(read.parray->rgsabound[0].cElements, 1u);
  read.Clear();  // the getter starts from an empty variant and would drop the array unfreed
  EXPECT_EQ(lena.GetAD_Attribute(u"homeDrive", &read), kPropertyNotFound);

  // A second account named "anna" in the domain would break the directory: the whole write is refused,
  // the title staged with it included.
  CComVariant newTitle(u"Lead"), clash(u"anna");
  ASSERT_EQ(lena.SetAD_Attribute(u"title", &newTitle), S_OK);
  ASSERT_EQ(lena.SetAD_Attribute(u"sAMAccountName", &clash), S_OK);
  const std::string written = DirectoryText();
  EXPECT_EQ(lena.SetInfo(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
  EXPECT_EQ(DirectoryText(), written);
  EXPECT_EQ(lena.SetInfo(), S_OK);  // the failed changes are dropped
  EXPECT_EQ(DirectoryText(), written);
}

// A value list that cannot be read exactly is refused: staged as no values, SetInfo would remove the
// attribute.
TEST_F(RootObjectTest, AnUnreadableValueListIsRefusedAndChangesNothing) {
  CKesRootObject lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  lena.m_CachingPair[0] = lena.m_CachingPair[1] = 0;
  SAFEARRAYBOUND square[2] = {{1, 0}, {1, 0}};
  struct Case {
    const char* what;
    SAFEARRAY* array;
  } cases[] = {
      {"no array", nullptr},
      {"two dimensions", SafeArrayCreate(VT_VARIANT, 2, square)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComVariant list;
    list.vt = VT_ARRAY | VT_VARIANT;
    list.parray = c.array;
    EXPECT_EQ(lena.SetAD_Attribute(u"title", &list), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(lena.SetInfo(), S_OK);
    CComVariant title;
    ASSERT_EQ(lena.GetAD_Attribute(u"title", &title), S_OK);
    EXPECT_EQ(BstrView(title.bstrVal), u"Consultant");
  }
}

TEST_F(RootObjectTest, StagedValuesTakeTheFormOfTheAttributesSyntax) {
  CKesRootObject lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  lena.m_CachingPair[0] = lena.m_CachingPair[1] = 0;

  auto number = [](VARTYPE vt, long long n) {
    CComVariant v;
    v.vt = vt;
    if (vt == VT_I8)
      v.llVal = n;
    else
      v.lVal = static_cast<LONG>(n);
    return v;
  };
  struct Case {
    const char16_t* attribute;
    CComVariant value;
    HRESULT result;
    const char16_t* readBack;  // the value read back as text, when the set succeeds
  };
  const Case cases[] = {
      {u"userAccountControl", CComVariant(u"514"), S_OK, u"514"},
      {u"userAccountControl", CComVariant(u"enabled"), DISP_E_TYPEMISMATCH, nullptr},
      {u"primaryGroupID", number(VT_I4, 513), S_OK, u"513"},
      {u"msNPAllowDialin", CComVariant(u"False"), S_OK, u"0"},
      {u"msNPAllowDialin", CComVariant(u"maybe"), DISP_E_TYPEMISMATCH, nullptr},
      {u"accountExpires", number(VT_I8, 130022928000000000LL), S_OK, nullptr},
      {u"accountExpires", CComVariant(u"soon"), DISP_E_TYPEMISMATCH, nullptr},
      {u"title", number(VT_I4, 7), S_OK, u"7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.attribute)));
    ASSERT_EQ(lena.SetAD_Attribute(c.attribute, &c.value), c.result);
    if (c.result != S_OK) continue;
    ASSERT_EQ(lena.SetInfo(), S_OK);
    CComVariant read;
    ASSERT_EQ(lena.GetAD_Attribute(c.attribute, &read), S_OK);
    if (!c.readBack) continue;
    CComVariant text;
    ASSERT_EQ(VariantChangeType(&text, &read, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(text.bstrVal), c.readBack);
  }

  // A number written to a large integer comes back as the same 64-bit value.
  CComVariant expires;
  ASSERT_EQ(lena.GetAD_Attribute(u"accountExpires", &expires), S_OK);
  ASSERT_EQ(expires.vt, VT_DISPATCH);
  IADsLargeInteger* li = nullptr;
  ASSERT_EQ(expires.pdispVal->QueryInterface(IID_IADsLargeInteger, reinterpret_cast<void**>(&li)), S_OK);
  LONG high = 0, low = 0;
  li->get_HighPart(&high);
  li->get_LowPart(&low);
  li->Release();
  EXPECT_EQ((static_cast<long long>(high) << 32) | static_cast<std::uint32_t>(low), 130022928000000000LL);
}

TEST_F(RootObjectTest, CachingKeepsTheFirstSnapshotUntilResetOrOwnWrite) {
  CKesRootObject cached, live;
  ASSERT_EQ(cached.Bind(kLena), S_OK);
  ASSERT_EQ(live.Bind(kLena), S_OK);
  live.m_CachingPair[0] = live.m_CachingPair[1] = 0;
  CComVariant v;
  ASSERT_EQ(cached.GetAD_Attribute(u"title", &v), S_OK);

  CKesRootObject writer;
  ASSERT_EQ(writer.Bind(kLena), S_OK);
  CComVariant title(u"Architect");
  writer.SetAD_Attribute(u"title", &title);
  ASSERT_EQ(writer.SetInfo(), S_OK);

  auto titleOf = [](const CKesRootObject& o) {
    CComVariant t;
    o.GetAD_Attribute(u"title", &t);
    return std::u16string(BstrView(t.bstrVal));
  };
  EXPECT_EQ(titleOf(cached), u"Consultant");
  EXPECT_EQ(titleOf(live), u"Architect");
  EXPECT_EQ(titleOf(writer), u"Architect");
  cached.ResetCacheData();
  EXPECT_EQ(titleOf(cached), u"Architect");
}

TEST_F(RootObjectTest, DeleteAndMove) {
  CKesRootObject lena;
  ASSERT_EQ(lena.Bind(kLena), S_OK);
  EXPECT_EQ(lena.exec_MoveObject(QStringLiteral("LDAP://OU=Sales,DC=kestrava,DC=test")), S_OK);
  EXPECT_EQ(lena.get_Bindstring(), QStringLiteral("LDAP://CN=Lena Holm,OU=Sales,DC=kestrava,DC=test"));
  EXPECT_EQ(lena.get_CanonicalNameParent(), QStringLiteral("kestrava.test/Sales"));
  EXPECT_EQ(lena.exec_MoveObject(QStringLiteral("LDAP://OU=Nowhere,DC=kestrava,DC=test")),
            HRESULT_FROM_WIN32(ERROR_DS_NO_PARENT_OBJECT));

  CKesRootObject staff;
  ASSERT_EQ(staff.Bind(u"LDAP://OU=Staff,DC=kestrava,DC=test"), S_OK);
  EXPECT_EQ(staff.exec_DeleteObject(), HRESULT_FROM_WIN32(ERROR_DS_CANT_ON_NON_LEAF));
  EXPECT_EQ(lena.exec_DeleteObject(), S_OK);
  CKesRootObject gone;
  EXPECT_EQ(gone.Bind(u"LDAP://CN=Lena Holm,OU=Sales,DC=kestrava,DC=test"), kNoSuchObject);

  CKesRootObject kiosk;
  ASSERT_EQ(kiosk.Bind(u"WinNT://WS01,computer/kiosk"), S_OK);
  EXPECT_EQ(kiosk.exec_DeleteObject(), S_OK);
  EXPECT_EQ(gone.Bind(u"WinNT://WS01,computer/kiosk"), kNoSuchObject);
}

}  // namespace

// The configuration service on a temporary SQLite database: how objects are stored, private objects,
// enforcement and publication through the group tree, and initialisation.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/centralservices.h"
#include "core/console.h"
#include "core/startup.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configsql.h"
#include "services/configuration/tests/config_fixture.h"

namespace Services::KCoS::KesConfigManagement::testing {
namespace {

using StorageTest = ConfigServiceTest;

TEST_F(StorageTest, DefinitionColumnByType) {
  const OKesConfigObject package = Object(u"Package", 1, u"\\\\srv\\share\\setup.msi");
  const OKesConfigObject batch = Object(u"Batch", 5, u"C:\\run.cmd");
  const OKesConfigObject marker = Object(u"Marker", 9, u"unused");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({package}), 0).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(5, Account(kAnna), List({batch}), 0).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(9, Account(kAnna), List({marker}), 0).GetCode(), 0);

  EXPECT_EQ(Texts(u"SELECT ODefinition FROM KesConfigObjects WHERE Name = 'Package'"),
            std::vector<std::string>{Utf8(package.GetODefinition().ToStringW(false))});
  const std::vector<std::string> stored = Texts(u"SELECT ODefinition FROM KesConfigObjects WHERE Name = 'Batch'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0], Utf8(batch.GetODefinition().ToStringW(false)));
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects WHERE Name = 'Marker' AND ODefinition IS NULL"),
            std::vector<std::string>{"Marker"});

  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(5, Account(kAnna), mine).GetCode(), 0);
  ASSERT_EQ(mine.GetCount(), 1);
  OKesConfigObject read;
  ASSERT_EQ(service_.GetObjectByID(mine.GetHead().GetInt32("ID"), read).GetCode(), 0);
  EXPECT_EQ(Utf8(read.GetODefinition().GetStringW("_scPath")), "C:\\run.cmd");
  EXPECT_EQ(Utf8(read.GetStringW("Description")), "about Batch");

  EXPECT_EQ(service_.GetObjectByID(9999, read), MakeConfigRetcode(kConfigNoObject));

  // A stored definition that does not read is no object to run, nor a list holding one.
  Exec(u"UPDATE KesConfigObjects SET ODefinition = 'ZZ' WHERE Name = 'Batch'");
  EXPECT_FALSE(service_.GetObjectByID(mine.GetHead().GetInt32("ID"), read).IsSuccess());
  EXPECT_FALSE(service_.GetPrivateObjects(5, Account(kAnna), mine).IsSuccess());
}

using PrivateObjectsTest = ConfigServiceTest;

TEST_F(PrivateObjectsTest, AddingAgainRefusesOrUpdates) {
  EXPECT_EQ(service_.AddPrivateObjects(1, Account(99), List({}), 0), MakeConfigRetcode(kConfigUnknownAccount));
  EXPECT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({}), 0).GetCode(), 0);

  const OKesConfigObject first = Object(u"First", 1, u"a");
  const OKesConfigObject second = Object(u"Second", 1, u"b");
  const OKesConfigObject third = Object(u"Third", 1, u"c");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({second}), 0).GetCode(), 0);
  const retcode refused = service_.AddPrivateObjects(1, Account(kAnna), List({first, second, third}), 0);
  std::u16string message;
  FormatRetcodeMessage(message, refused);
  EXPECT_EQ(refused.GetCode(), kConfigObjectExists);
  EXPECT_EQ(Utf8(message),
            "The specified object already exists.\nThe object Second is already a private object for current logged in user.");
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects ORDER BY Name"), (std::vector<std::string>{"First", "Second"}));

  // Another creator gets a copy of its own.
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({second})).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects, KesConfigObjects WHERE ObjectID = ID AND Name = 'Second' ORDER BY CreatorID"),
            (std::vector<std::string>{"50", "51"}));

  // With update on, the identical object is rewritten in place; one that differs in its description is
  // a new object.
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({first}), 1).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Description FROM KesConfigObjects WHERE Name = 'First'"), std::vector<std::string>{"about First"});
  OKesConfigObject changed = Object(u"First", 1, u"a");
  changed.SetStringW("Description", u"new words");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({changed}), 1).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Description FROM KesConfigObjects WHERE Name = 'First' ORDER BY ID"),
            (std::vector<std::string>{"about First", "new words"}));
}

// The row an update rewrites is the creator's own copy, never another account's row that merely reads
// as equal (names compare without case; the row's type is the argument, the copy's the object's own).
TEST_F(PrivateObjectsTest, AnUpdateRewritesTheCreatorsOwnCopyOnly) {
  struct Case {
    const char* what;
    std::u16string newName;
    std::int32_t storedType;  // the type Anna's copy was stored with, and the object's own
  };
  const Case cases[] = {
      {"name in other letter case", u"REPORT", 1},
      {"object of another own type", u"Report", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec(u"DELETE FROM PrivateKesConfigObjects");
    Exec(u"DELETE FROM KesConfigObjects");
    ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Report", 1, u"r")})).GetCode(), 0);
    ASSERT_EQ(service_.AddPrivateObjects(c.storedType, Account(kAnna), List({Object(u"Report", c.storedType, u"r")}), 0)
                  .GetCode(),
              0);

    OKesConfigObject renamed = Object(c.newName, c.storedType, u"r");
    renamed.SetStringW("Description", u"about Report");
    ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({renamed}), 1).GetCode(), 0);

    EXPECT_EQ(Texts(u"SELECT Name || ':' || Type FROM KesConfigObjects, PrivateKesConfigObjects "
                    u"WHERE ObjectID = ID AND CreatorID = 51"),
              std::vector<std::string>{"Report:1"});
    EXPECT_EQ(Texts(u"SELECT Name || ':' || Type FROM KesConfigObjects, PrivateKesConfigObjects "
                    u"WHERE ObjectID = ID AND CreatorID = 50"),
              std::vector<std::string>{Utf8(c.newName) + ":" + std::to_string(c.storedType)});
  }
}

TEST_F(PrivateObjectsTest, AnObjectWhoseLinkIsRefusedIsNotStored) {
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"First", 1, u"a")}), 0).GetCode(), 0);
  Exec(u"CREATE TRIGGER RefuseLink BEFORE INSERT ON PrivateKesConfigObjects "
       u"BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const retcode refused = service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Second", 1, u"b")}), 0);
  EXPECT_EQ(refused.GetKind(), RCK_DATABASE);
  EXPECT_FALSE(refused.IsSuccess());
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"First"});
  Exec(u"DROP TRIGGER RefuseLink");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Second", 1, u"b")}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  EXPECT_EQ(Names(mine), (std::vector<std::string>{"First", "Second"}));
}

// A look-up of the stored objects that fails is no "none found": nothing is stored a second time, the
// rules for identical objects are not passed by, and the failure is answered.
TEST_F(PrivateObjectsTest, AFailedLookUpStoresNothing) {
  const OKesConfigObject object = Object(u"First", 1, u"a");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({object}), 0).GetCode(), 0);
  // Rows still go in through the view; any read of it fails.
  Exec(u"ALTER TABLE KesConfigObjects RENAME TO StoredObjects");
  Exec(u"CREATE VIEW KesConfigObjects AS SELECT * FROM StoredObjects WHERE abs(-9223372036854775807 - 1) > 0");
  Exec(u"CREATE TRIGGER StoreThrough INSTEAD OF INSERT ON KesConfigObjects BEGIN INSERT INTO StoredObjects "
       u"VALUES (NEW.ID, NEW.Type, NEW.Name, NEW.Description, NEW.ODefinition); END");
  for (const std::int32_t update : {0, 1}) {
    const retcode rc = service_.AddPrivateObjects(1, Account(kAnna), List({object}), update);
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE) << update << " " << Utf8(rc.GetText());
    EXPECT_FALSE(rc.IsSuccess()) << update;
  }
  EXPECT_EQ(Texts(u"SELECT Name FROM StoredObjects"), std::vector<std::string>{"First"});
  EXPECT_EQ(Texts(u"SELECT count(*) FROM PrivateKesConfigObjects"), std::vector<std::string>{"1"});
  Exec(u"DROP VIEW KesConfigObjects");
  Exec(u"ALTER TABLE StoredObjects RENAME TO KesConfigObjects");
}

TEST_F(PrivateObjectsTest, AnObjectAlsoEnforcedIsRefusedOrSkipped) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  const OKesConfigObject object = Object(u"Policy", 1, u"p");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({object}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupA), mine).GetCode(), 0);

  const retcode refused = service_.AddPrivateObjects(1, Account(kAnna), List({object}), 0);
  EXPECT_EQ(refused.GetCode(), kConfigObjectExists);
  EXPECT_EQ(Utf8(refused.GetText()), "The object Policy already exists for current user and is also enforced.");
  EXPECT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({object}), 1).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Policy"});
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM PrivateKesConfigObjects").empty());
}

TEST_F(PrivateObjectsTest, ListingAndDeleting) {
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"One", 1, u"1"), Object(u"Two", 1, u"2")}), 0).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(4, Account(kAnna), List({Object(u"Control", 4, u"4")}), 0).GetCode(), 0);
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Bert's", 1, u"b")})).GetCode(), 0);

  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  ASSERT_EQ(Names(mine), (std::vector<std::string>{"One", "Two"}));
  const OKesConfigObject one(mine.GetHead());
  EXPECT_EQ(Utf8(one.GetOwner().GetStringW("displayName")), "KESTRAVA\\anna");
  EXPECT_FALSE(one.GetBool("IsEnforced"));
  EXPECT_FALSE(one.GetBool("IsPublished"));
  EXPECT_EQ(one.CountProperty("PublishedDate"), 1);
  EXPECT_EQ(Utf8(one.GetODefinition().GetStringW("_scPath")), "1");

  // A list with an object of another owner deletes nothing of the list.
  const ODataObjectList bert = PrivateObjectsOf(1, Account(kBert));
  ODataObjectList mixed = List({mine.GetHead(), bert.GetHead()});
  EXPECT_EQ(service_.DeletePrivateObjects(Account(kAnna), mixed), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(Texts(u"SELECT COUNT(*) FROM KesConfigObjects"), std::vector<std::string>{"4"});

  EXPECT_EQ(service_.DeletePrivateObjects(Account(kAnna), List({})).GetCode(), 0);
  EXPECT_EQ(service_.DeletePrivateObjects(Account(kAnna), List({mine.GetHead()})).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects ORDER BY Name"),
            (std::vector<std::string>{"Bert's", "Control", "Two"}));

  // Nothing of the type left: the bulk deletions succeed without statements on an empty id list.
  EXPECT_EQ(service_.DeletePrivateObjectsOfType(Account(kAnna), 4).GetCode(), 0);
  EXPECT_EQ(service_.DeleteAllPrivateObjects(Account(kAnna)).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Bert's"});
  EXPECT_EQ(service_.DeleteAllPrivateObjects(Account(kAnna)).GetCode(), 0);
}

// The account a private-object call names is the current one or the shared one: naming another account
// neither adds to, lists nor deletes its objects.
TEST_F(PrivateObjectsTest, AnotherAccountsObjectsAreNeitherAddedListedNorDeleted) {
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Bert's", 1, u"b")})).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(1, SharedAccount(), List({Object(u"Common", 1, u"c")}), 0).GetCode(), 0);
  const ODataObjectList berts = PrivateObjectsOf(1, Account(kBert));
  const OKesConfigObject added = Object(u"New", 1, u"n");
  OKesConfigObject updated = Object(u"Bert's", 1, u"b");
  updated.SetStringW("Description", u"Anna's words");
  const struct {
    const char* name;
    std::function<retcode(const OKesAccount&)> call;
  } calls[] = {
      {"add", [&](const OKesAccount& account) { return service_.AddPrivateObjects(1, account, List({added}), 0); }},
      {"add with update", [&](const OKesAccount& account) { return service_.AddPrivateObjects(1, account, List({updated}), 1); }},
      {"list", [&](const OKesAccount& account) { return service_.GetPrivateObjects(1, account, ODataObjectList()); }},
      {"delete listed", [&](const OKesAccount& account) { return service_.DeletePrivateObjects(account, berts); }},
      {"delete of type", [&](const OKesAccount& account) { return service_.DeletePrivateObjectsOfType(account, 1); }},
      {"delete all", [&](const OKesAccount& account) { return service_.DeleteAllPrivateObjects(account); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(Account(kBert)), MakeConfigRetcode(kConfigNotOwned)) << c.name;
  EXPECT_EQ(Texts(u"SELECT Name || ':' || CreatorID FROM KesConfigObjects, PrivateKesConfigObjects "
                  u"WHERE ObjectID = ID ORDER BY ID"),
            (std::vector<std::string>{"Bert's:51", "Common:100000"}));
  EXPECT_EQ(Texts(u"SELECT Description FROM KesConfigObjects WHERE Name = 'Bert''s'"),
            std::vector<std::string>{"about Bert's"});

  // The shared account's objects are open to every account.
  ODataObjectList common;
  ASSERT_EQ(service_.GetPrivateObjects(1, SharedAccount(), common).GetCode(), 0);
  EXPECT_EQ(Names(common), std::vector<std::string>{"Common"});
  EXPECT_EQ(service_.DeleteAllPrivateObjects(SharedAccount()).GetCode(), 0);
  // Bert's own call still reaches them.
  accounts_->current = Account(kBert);
  EXPECT_EQ(service_.DeletePrivateObjectsOfType(Account(kBert), 1).GetCode(), 0);
  EXPECT_TRUE(Texts(u"SELECT ID FROM KesConfigObjects").empty());
}

TEST_F(PrivateObjectsTest, UpdateChecksAndRewritesTheRow) {
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Shared", 1, u"s")})).GetCode(), 0);
  OKesConfigObject old(PrivateObjectsOf(1, Account(kBert)).GetHead());
  const OKesConfigObject replacement = Object(u"Renamed", 1, u"t");

  OKesConfigObject noId = Object(u"x", 1, u"x");
  const struct {
    OKesConfigObject oldObject;
    OKesConfigObject newObject;
    std::int32_t code;
  } cases[] = {
      {OKesConfigObject(ODataObject()), replacement, kConfigOldObjectEmpty},
      {noId, replacement, kConfigOldObjectEmpty},
      {old, OKesConfigObject(ODataObject()), kConfigNewObjectEmpty},
      {old, replacement, kConfigNotOwned},  // Bert's object, Anna is current
  };
  for (const auto& c : cases) EXPECT_EQ(service_.UpdateObject(0, c.oldObject, c.newObject), MakeConfigRetcode(c.code));
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Shared"});

  // An owner named by the value alone, Anna's or the shared account's, does not make Bert's object theirs.
  OKesAccount shared;
  shared.SetInt32("ID", KesActManagement::kSharedAccountId);
  OKesConfigObject claimedShared = old.Clone();
  claimedShared.SetOwner(shared);
  OKesConfigObject claimedMine = old.Clone();
  claimedMine.SetOwner(Account(kAnna));
  EXPECT_EQ(service_.UpdateObject(0, claimedShared, replacement), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.UpdateObject(0, claimedMine, replacement), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Shared"});

  // The shared account's objects may be changed by anyone.
  accounts_->registered.insert(KesActManagement::kSharedAccountId);
  ASSERT_EQ(service_.AddPrivateObjects(1, shared, List({Object(u"Common", 1, u"c")}), 0).GetCode(), 0);
  ODataObjectList common;
  ASSERT_EQ(service_.GetPrivateObjects(1, shared, common).GetCode(), 0);
  ASSERT_EQ(common.GetCount(), 1);
  EXPECT_EQ(service_.UpdateObject(0, OKesConfigObject(common.GetHead()), replacement).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects ORDER BY ID"), (std::vector<std::string>{"Shared", "Renamed"}));
}

// The "Owner" of a listed value is the caller's word: an object another account made stays, links and
// all, whatever owner the value names.
TEST_F(PrivateObjectsTest, AnOwnerNamedByTheValueRemovesNothing) {
  for (const std::int32_t account : {kAnna, kBert}) {
    Grant(kGroupA, kRightPublishOrEnforce, account);
    Grant(kGroupA, kRightUnenforce, account);
  }
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Kept", 1, u"k"), Object(u"Rule", 1, u"r")})).GetCode(),
            0);
  const ODataObjectList bert = PrivateObjectsOf(1, Account(kBert));
  ASSERT_EQ(Names(bert), (std::vector<std::string>{"Kept", "Rule"}));
  accounts_->current = Account(kBert);
  ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupA), List({bert.GetTail()})).GetCode(), 0);
  ASSERT_EQ(service_.PublishObjects(1, Account(kBert), Group(kGroupA), List({Object(u"Copy", 1, u"c")})).GetCode(), 0);
  accounts_->current = Account(kAnna);

  ODataObjectList enforced, published;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupA), enforced).GetCode(), 0);
  ASSERT_EQ(service_.GetPublishedObjects(1, Group(kGroupA), published).GetCode(), 0);
  const auto claimed = [&](const ODataObject& object) {
    OKesConfigObject copy(object.Clone());
    copy.SetOwner(Account(kAnna));
    return copy;
  };
  const auto stored = [&] {
    return Texts(u"SELECT Name || ':' || (SELECT COUNT(*) FROM PrivateKesConfigObjects WHERE ObjectID = ID) || "
                 u"(SELECT COUNT(*) FROM EnforcedKesConfigObjects WHERE ObjectID = ID) || "
                 u"(SELECT COUNT(*) FROM PublishedKesConfigObjects WHERE ObjectID = ID) FROM KesConfigObjects ORDER BY ID");
  };
  const std::vector<std::string> before = stored();
  EXPECT_EQ(before, (std::vector<std::string>{"Kept:100", "Rule:010", "Copy:001"}));
  EXPECT_EQ(service_.DeletePrivateObjects(Account(kAnna), List({claimed(bert.GetHead())})), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.UnenforceObjects(Group(kGroupA), List({claimed(enforced.GetHead())})), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.UnpublishObjects(Group(kGroupA), List({claimed(published.GetHead())})), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(stored(), before);

  // Their maker removes them.
  accounts_->current = Account(kBert);
  EXPECT_EQ(service_.DeletePrivateObjects(Account(kBert), List({bert.GetHead()})).GetCode(), 0);
  EXPECT_EQ(service_.UnenforceObjects(Group(kGroupA), enforced).GetCode(), 0);
  EXPECT_EQ(service_.UnpublishObjects(Group(kGroupA), published).GetCode(), 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"Rule:100"});
}

using EnforcedObjectsTest = ConfigServiceTest;

TEST_F(EnforcedObjectsTest, PrivateEnforcedPrivateAgain) {
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);

  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupA), mine), MakeConfigRetcode(kConfigNoPublishRight));
  Grant(kGroupA, kRightUnenforce, kAnna);
  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupA), mine), MakeConfigRetcode(kConfigNoPublishRight));
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupA), mine).GetCode(), 0);
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM PrivateKesConfigObjects").empty());
  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupA), mine), MakeConfigRetcode(kConfigObjectExists));
  // In force below A too, so enforcing it on A/B is refused as well.
  Grant(kGroupAB, kRightPublishOrEnforce, kAnna);
  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupAB), mine), MakeConfigRetcode(kConfigObjectExists));

  for (std::int32_t group : {kGroupA, kGroupAB}) {
    ODataObjectList inForce;
    ASSERT_EQ(service_.GetEnforcedObjects(1, Group(group), inForce).GetCode(), 0);
    ASSERT_EQ(Names(inForce), std::vector<std::string>{"Rule"}) << group;
    const OKesConfigObject listed(inForce.GetHead());
    EXPECT_TRUE(listed.GetBool("IsEnforced"));
    EXPECT_FALSE(listed.GetBool("IsPublished"));
    EXPECT_EQ(Utf8(listed.GetOwner().GetStringW("displayName")), "KESTRAVA\\anna");
    EXPECT_EQ(Utf8(listed.GetODefinition().GetStringW("_scPath")), "r");
  }
  ODataObjectList elsewhere;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupC), elsewhere).GetCode(), 0);
  EXPECT_EQ(elsewhere.GetCount(), 0);

  ODataObjectList inForce;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupA), inForce).GetCode(), 0);
  accounts_->current = Account(kBert);
  EXPECT_EQ(service_.UnenforceObjects(Group(kGroupA), inForce), MakeConfigRetcode(kConfigNoUnenforceRight));
  Grant(kGroupA, kRightUnenforce, kBert);
  EXPECT_EQ(service_.UnenforceObjects(Group(kGroupA), inForce), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.UnenforceAllObjects(Group(kGroupA)).GetCode(), 0);
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM EnforcedKesConfigObjects").empty());
  // Private again, to the account that removed the enforcement.
  ODataObjectList bert;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kBert), bert).GetCode(), 0);
  EXPECT_EQ(Names(bert), std::vector<std::string>{"Rule"});
  // Nothing enforced directly any more: the bulk removal has an empty list and succeeds.
  EXPECT_EQ(service_.UnenforceObjectsOfType(Group(kGroupA), 1).GetCode(), 0);
}

// The object in force is found whatever type the caller names: a wrong one must not link it again.
TEST_F(EnforcedObjectsTest, AnObjectInForceIsNotLinkedAgainUnderAnotherType) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupAB, kRightPublishOrEnforce, kAnna);
  const ODataObjectList mine = AnnasRuleEnforcedOn({kGroupA});
  struct Case {
    std::int32_t type;
    std::int32_t group;
  };
  for (const Case c : {Case{2, kGroupA}, Case{0, kGroupA}, Case{-1, kGroupA}, Case{2, kGroupAB}}) {
    SCOPED_TRACE(std::to_string(c.type) + " on " + std::to_string(c.group));
    EXPECT_EQ(service_.EnforceObjects(c.type, Group(c.group), mine), MakeConfigRetcode(kConfigObjectExists));
    EXPECT_EQ(Texts(u"SELECT EnforcedOn FROM EnforcedKesConfigObjects"), std::vector<std::string>{std::to_string(kGroupA)});
  }
  ODataObjectList inForce;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupA), inForce).GetCode(), 0);
  EXPECT_EQ(Names(inForce), std::vector<std::string>{"Rule"});
}

// Enforcing asks for a link of the account's own or of the shared account: a link of its own would let
// the account rewrite, unenforce and then delete another account's object.
TEST_F(EnforcedObjectsTest, AnotherAccountsObjectIsNotEnforced) {
  Grant(kGroupC, kRightPublishOrEnforce, kAnna);
  Grant(kGroupC, kRightUnenforce, kAnna);
  ASSERT_EQ(AddPrivateObjectsOf(1, Account(kBert), List({Object(u"Bert's", 1, u"b")})).GetCode(), 0);
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Anna's", 1, u"a")}), 0).GetCode(), 0);
  const ODataObjectList bert = PrivateObjectsOf(1, Account(kBert));
  ODataObjectList anna;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), anna).GetCode(), 0);
  const auto stored = [&] {
    return Texts(u"SELECT Name || ':' || (SELECT group_concat(CreatorID) FROM PrivateKesConfigObjects WHERE ObjectID = ID) "
                 u"|| ':' || (SELECT COUNT(*) FROM EnforcedKesConfigObjects WHERE ObjectID = ID) FROM KesConfigObjects "
                 u"ORDER BY ID");
  };
  const std::vector<std::string> before = stored();
  ASSERT_EQ(before, (std::vector<std::string>{"Bert's:51:0", "Anna's:50:0"}));
  for (const ODataObjectList& list : {bert, List({anna.GetHead(), bert.GetHead()})})
    EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupC), list), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(stored(), before);
  OKesConfigObject renamed = OKesConfigObject(bert.GetHead()).Clone();
  renamed.SetOwner(Account(kAnna));
  EXPECT_EQ(service_.UpdateObject(0, renamed, Object(u"Anna's now", 1, u"x")), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(stored(), before);
}

TEST_F(EnforcedObjectsTest, ListedOncePerReachingLinkWithItsOwner) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kAnna);
  Grant(kGroupC, kRightPublishOrEnforce, kBert);
  Grant(kGroupAB, kRightPublishOrEnforce, kBert);
  const OKesAccount shared = SharedAccount();
  ASSERT_EQ(service_.AddPrivateObjects(1, shared, List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ODataObjectList common;
  ASSERT_EQ(service_.GetPrivateObjects(1, shared, common).GetCode(), 0);
  ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupA), common).GetCode(), 0);
  // Bert enforces the same shared object on C, which has nothing to do with A/B.
  accounts_->current = Account(kBert);
  ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupC), common).GetCode(), 0);

  ODataObjectList inForce;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupAB), inForce).GetCode(), 0);
  ASSERT_EQ(inForce.GetCount(), 1);
  EXPECT_EQ(Utf8(OKesConfigObject(inForce.GetHead()).GetOwner().GetStringW("displayName")), "KESTRAVA\\anna");
  ODataObjectList onC;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupC), onC).GetCode(), 0);
  ASSERT_EQ(onC.GetCount(), 1);
  EXPECT_EQ(Utf8(OKesConfigObject(onC.GetHead()).GetOwner().GetStringW("displayName")), "KESTRAVA\\bert");

  // Anna's unenforcing takes her own link away, not Bert's on a group she holds no right in; still in
  // force there, the object does not become hers.
  accounts_->current = Account(kAnna);
  ASSERT_EQ(service_.UnenforceObjects(Group(kGroupA), inForce).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT CreatorID || ':' || EnforcedOn FROM EnforcedKesConfigObjects"),
            std::vector<std::string>{"51:4"});
  EXPECT_EQ(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects ORDER BY CreatorID"),
            std::vector<std::string>{"100000"});
}

// The bulk removals on a group take the links on that group only: the same object enforced by another
// account on a group the caller holds no right in stays in force there.
TEST_F(EnforcedObjectsTest, BulkUnenforcingLeavesOtherGroupsLinks) {
  const std::function<retcode(IKesConfigManagerImpl&)> removals[] = {
      [](IKesConfigManagerImpl& s) { return s.UnenforceAllObjects(Group(kGroupA)); },
      [](IKesConfigManagerImpl& s) { return s.UnenforceObjectsOfType(Group(kGroupA), 1); },
  };
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kAnna);
  Grant(kGroupC, kRightPublishOrEnforce, kBert);
  const OKesAccount shared = SharedAccount();
  for (const auto& remove : removals) {
    Exec(u"DELETE FROM EnforcedKesConfigObjects");
    Exec(u"DELETE FROM PrivateKesConfigObjects");
    Exec(u"DELETE FROM KesConfigObjects");
    ASSERT_EQ(service_.AddPrivateObjects(1, shared, List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
    ODataObjectList common;
    ASSERT_EQ(service_.GetPrivateObjects(1, shared, common).GetCode(), 0);
    accounts_->current = Account(kAnna);
    ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupA), common).GetCode(), 0);
    accounts_->current = Account(kBert);
    ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupC), common).GetCode(), 0);

    accounts_->current = Account(kAnna);
    ASSERT_EQ(remove(service_).GetCode(), 0);
    EXPECT_EQ(Texts(u"SELECT CreatorID || ':' || EnforcedOn FROM EnforcedKesConfigObjects"),
              std::vector<std::string>{"51:4"});
  }
}

// Taken off one group, an object still in force on another becomes nobody's private object: a private
// link would let the account that took it off rewrite or delete what another account keeps in force.
TEST_F(EnforcedObjectsTest, AnObjectStillInForceElsewhereIsNotMadePrivate) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupC, kRightPublishOrEnforce, kAnna);
  Grant(kGroupC, kRightUnenforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kBert);
  const ODataObjectList mine = AnnasRuleEnforcedOn({kGroupA, kGroupC});
  ASSERT_EQ(mine.GetCount(), 1);

  accounts_->current = Account(kBert);
  ASSERT_EQ(service_.UnenforceAllObjects(Group(kGroupA)).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT CreatorID || ':' || EnforcedOn FROM EnforcedKesConfigObjects"),
            std::vector<std::string>{"50:4"});
  EXPECT_TRUE(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects").empty());
  OKesConfigObject asBerts = OKesConfigObject(mine.GetHead()).Clone();
  asBerts.SetOwner(Account(kBert));
  EXPECT_EQ(service_.UpdateObject(0, asBerts, Object(u"Rewritten", 1, u"x")), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.DeletePrivateObjects(Account(kBert), List({asBerts})), MakeConfigRetcode(kConfigNotOwned));
  ODataObjectList onC;
  ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupC), onC).GetCode(), 0);
  ASSERT_EQ(Names(onC), std::vector<std::string>{"Rule"});
  EXPECT_EQ(Utf8(OKesConfigObject(onC.GetHead()).GetODefinition().GetStringW("_scPath")), "r");

  // The last enforcement taken off makes it private to the account that took it off.
  accounts_->current = Account(kAnna);
  ASSERT_EQ(service_.UnenforceAllObjects(Group(kGroupC)).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects"), std::vector<std::string>{"50"});
}

// Deleting private objects or unpublishing copies keeps an object's row while another link still names
// it: the object stays in force instead of its enforcement pointing at nothing.
TEST_F(EnforcedObjectsTest, ARowStaysWhileAnotherLinkNamesIt) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupC, kRightPublishOrEnforce, kAnna);
  const OKesAccount shared = SharedAccount();
  const struct {
    const char* name;
    std::function<void()> link;       // stores "Rule" under a first link and enforces it on C
    std::function<retcode()> remove;  // removes the first link
  } cases[] = {
      {"private",
       [&] {
         ASSERT_EQ(service_.AddPrivateObjects(1, shared, List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
         ODataObjectList common;
         ASSERT_EQ(service_.GetPrivateObjects(1, shared, common).GetCode(), 0);
         ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupC), common).GetCode(), 0);
       },
       [&] { return service_.DeleteAllPrivateObjects(shared); }},
      {"published",
       [&] {
         ASSERT_EQ(service_.PublishObjects(1, Account(kAnna), Group(kGroupA), List({Object(u"Rule", 1, u"r")})).GetCode(), 0);
         ODataObjectList copies;
         ASSERT_EQ(service_.GetPublishedObjects(1, Group(kGroupA), copies).GetCode(), 0);
         ASSERT_EQ(service_.EnforceObjects(1, Group(kGroupC), copies).GetCode(), 0);
       },
       [&] { return service_.UnpublishAllObjects(Group(kGroupA)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* table :
         {u"EnforcedKesConfigObjects", u"PublishedKesConfigObjects", u"PrivateKesConfigObjects", u"KesConfigObjects"})
      Exec(u"DELETE FROM " + std::u16string(table));
    c.link();
    ASSERT_EQ(c.remove().GetCode(), 0);
    EXPECT_TRUE(Texts(u"SELECT ObjectID FROM PrivateKesConfigObjects UNION ALL "
                      u"SELECT ObjectID FROM PublishedKesConfigObjects")
                    .empty());
    ODataObjectList onC;
    ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupC), onC).GetCode(), 0);
    ASSERT_EQ(Names(onC), std::vector<std::string>{"Rule"});
    EXPECT_EQ(Utf8(OKesConfigObject(onC.GetHead()).GetODefinition().GetStringW("_scPath")), "r");
  }
}

// The current account as the session gives it out before its "ID" is looked up: known by its path.
class UnnumberedCurrentAccount : public FakeAccounts {
 public:
  explicit UnnumberedCurrentAccount(const FakeAccounts& numbered) : FakeAccounts(numbered) {
    current = OKesAccount(numbered.current.Clone());
    current.RemoveProperty("ID");
  }
  std::int32_t StoredAccountId(OKesAccount account) override {
    if (account.GetInt32("ID") != 0) return FakeAccounts::StoredAccountId(account);
    return account.GetStringW("Bindstring") == u"LDAP://CN=Anna" ? 50 : 51;
  }
};

// Links taken off and objects rewritten go by the stored current account, never by the "ID" its value
// happens to carry: without one, the objects went back as private objects of nobody and the account's
// own links read as another's.
TEST_F(EnforcedObjectsTest, ChangesGoByTheStoredCurrentAccount) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kAnna);
  const auto unnumbered = std::make_shared<UnnumberedCurrentAccount>(*accounts_);
  const struct {
    const char* name;
    std::function<retcode(const ODataObjectList& inForce)> remove;
  } cases[] = {
      {"all", [&](const ODataObjectList&) { return service_.UnenforceAllObjects(Group(kGroupA)); }},
      {"of type", [&](const ODataObjectList&) { return service_.UnenforceObjectsOfType(Group(kGroupA), 1); }},
      {"listed", [&](const ODataObjectList& inForce) { return service_.UnenforceObjects(Group(kGroupA), inForce); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* table : {u"EnforcedKesConfigObjects", u"PrivateKesConfigObjects", u"KesConfigObjects"})
      Exec(u"DELETE FROM " + std::u16string(table));
    SetAccountQueries(accounts_);
    AnnasRuleEnforcedOn({kGroupA});
    ODataObjectList inForce;
    ASSERT_EQ(service_.GetEnforcedObjects(1, Group(kGroupA), inForce).GetCode(), 0);
    SetAccountQueries(unnumbered);
    ASSERT_EQ(c.remove(inForce).GetCode(), 0);
    EXPECT_TRUE(Texts(u"SELECT ObjectID FROM EnforcedKesConfigObjects").empty());
    EXPECT_EQ(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects"), std::vector<std::string>{"50"});
  }

  SetAccountQueries(accounts_);
  ASSERT_EQ(service_.PublishObjects(1, Account(kAnna), Group(kGroupA), List({Object(u"Copy", 1, u"c")})).GetCode(), 0);
  ODataObjectList copies;
  ASSERT_EQ(service_.GetPublishedObjects(1, Group(kGroupA), copies).GetCode(), 0);
  SetAccountQueries(unnumbered);
  ASSERT_EQ(service_.UnpublishObjects(Group(kGroupA), copies).GetCode(), 0);
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM PublishedKesConfigObjects").empty());

  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  ASSERT_EQ(service_.UpdateObject(0, OKesConfigObject(mine.GetHead()), Object(u"Renamed", 1, u"r")).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Renamed"});
}

using PublishedObjectsTest = ConfigServiceTest;

TEST_F(PublishedObjectsTest, DatedCopiesAndTheirRemoval) {
  const OKesConfigObject source = Object(u"50%_off", 5, u"C:\\sale.cmd");
  ASSERT_EQ(service_.AddPrivateObjects(5, Account(kAnna), List({source}), 0).GetCode(), 0);
  EXPECT_EQ(service_.PublishObjects(5, Account(kAnna), Group(kGroupA), List({source})), MakeConfigRetcode(kConfigNoPublishRight));
  EXPECT_EQ(service_.PublishObjects(5, Account(99), Group(kGroupA), List({source})), MakeConfigRetcode(kConfigUnknownAccount));
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  ASSERT_EQ(service_.PublishObjects(5, Account(kAnna), Group(kGroupA), List({source})).GetCode(), 0);
  // A name that would match as a LIKE pattern is a different object.
  const OKesConfigObject lookalike = Object(u"50xyoff", 5, u"C:\\sale.cmd");
  ASSERT_EQ(service_.PublishObjects(5, Account(kAnna), Group(kGroupA), List({lookalike})).GetCode(), 0);
  // A list with an object already published there publishes none of it, and says so.
  const OKesConfigObject fresh = Object(u"Fresh", 5, u"f");
  EXPECT_EQ(service_.PublishObjects(5, Account(kAnna), Group(kGroupA), List({fresh, source})),
            MakeConfigRetcode(kConfigAlreadyPublished));
  EXPECT_EQ(Texts(u"SELECT COUNT(*) FROM KesConfigObjects"), std::vector<std::string>{"3"});

  ODataObjectList published;
  ASSERT_EQ(service_.GetPublishedObjects(5, Group(kGroupAB), published).GetCode(), 0);
  ASSERT_EQ(Names(published), (std::vector<std::string>{"50%_off", "50xyoff"}));
  const OKesConfigObject copy(published.GetHead());
  EXPECT_TRUE(copy.GetBool("IsPublished"));
  EXPECT_FALSE(copy.GetBool("IsEnforced"));
  EXPECT_EQ(copy.GetPropertyType("PublishedDate"), CoreObjects::DT_TIME);
  EXPECT_GT(copy.GetTime("PublishedDate"), 1700000000u);
  EXPECT_EQ(Utf8(copy.GetOwner().GetStringW("displayName")), "KESTRAVA\\anna");
  EXPECT_EQ(Utf8(copy.GetODefinition().GetStringW("_scPath")), "C:\\sale.cmd");
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(5, Account(kAnna), mine).GetCode(), 0);
  ASSERT_EQ(mine.GetCount(), 1);
  EXPECT_NE(mine.GetHead().GetInt32("ID"), copy.GetInt32("ID"));

  accounts_->current = Account(kBert);
  Grant(kGroupA, kRightPublishOrEnforce, kBert);
  EXPECT_EQ(service_.UnpublishObjects(Group(kGroupA), List({copy})), MakeConfigRetcode(kConfigNotOwned));
  accounts_->current = Account(kAnna);
  ASSERT_EQ(service_.UnpublishObjects(Group(kGroupA), List({copy})).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects ORDER BY ID"), (std::vector<std::string>{"50%_off", "50xyoff"}));
  ASSERT_EQ(service_.UnpublishAllObjects(Group(kGroupA)).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"50%_off"});
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM PublishedKesConfigObjects").empty());
  EXPECT_EQ(service_.UnpublishObjectsOfType(Group(kGroupA), 5).GetCode(), 0);
}

// A copy is published by the current account on its own right: naming an account that holds the right, or
// the shared account whose copies every account may rewrite, borrows nothing.
TEST_F(PublishedObjectsTest, OnlyTheCurrentAccountPublishes) {
  Grant(kGroupA, kRightPublishOrEnforce, kBert);
  Grant(kGroupA, kRightPublishOrEnforce, KesActManagement::kSharedAccountId);
  const OKesAccount shared = SharedAccount();
  const ODataObjectList copies = List({Object(u"Copy", 1, u"c")});
  EXPECT_EQ(service_.PublishObjects(1, Account(kBert), Group(kGroupA), copies), MakeConfigRetcode(kConfigNoPublishRight));
  EXPECT_EQ(service_.PublishObjects(1, shared, Group(kGroupA), copies), MakeConfigRetcode(kConfigNoPublishRight));
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  EXPECT_EQ(service_.PublishObjects(1, Account(kBert), Group(kGroupA), copies), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.PublishObjects(1, shared, Group(kGroupA), copies), MakeConfigRetcode(kConfigNotOwned));
  EXPECT_TRUE(Texts(u"SELECT ID FROM KesConfigObjects").empty());

  accounts_->current = Account(kBert);
  ASSERT_EQ(service_.PublishObjects(1, Account(kBert), Group(kGroupA), copies).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT Name || ':' || CreatorID FROM KesConfigObjects JOIN PublishedKesConfigObjects ON ObjectID = ID"),
            std::vector<std::string>{"Copy:51"});
}

// Through the session's account service, acting as Anna, a member of the root group; a custom role gives
// the right to publish and enforce where it is assigned.
class SessionAccountsTest : public ConfigServiceTest {
 protected:
  void SetUp() override {
    ConfigServiceTest::SetUp();
    SetAccountQueries(nullptr);
    KesActManagement::AddAccountManagementStartup(accountStartup_);
    accountStartup_.Start();
    record_ = std::make_unique<IKCoS>();
    ActAs(kAnna);
    SetGlobalIKCoS(record_.get());
    Exec(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (1, 1, 50)");
    Exec(u"INSERT INTO Roles (ID, Name) VALUES (900, 'Configuration publishers')");
    Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (900, 58113)");
  }

  void TearDown() override {
    SetGlobalIKCoS(nullptr);
    record_.reset();
    accountStartup_.Shutdown();
    ConfigServiceTest::TearDown();
  }

  // The session's user becomes the account, looked up again by its path.
  void ActAs(std::int32_t id) {
    const OKesAccount account = Account(id);
    record_->SetInt32("ID", 0);
    record_->SetInt32("Type", 1);
    record_->SetStringW("Bindstring", account.GetStringW("Bindstring"));
    record_->SetStringW("displayName", account.GetStringW("displayName"));
  }

  LibraryStartup accountStartup_;
  std::unique_ptr<IKCoS> record_;
};

// The role is held in group A, so the rights reach A/B but not C.
TEST_F(SessionAccountsTest, RightsFromTheAccountService) {
  Exec(u"INSERT INTO KesAccountRoles (ID, AccountID, RoleID, ServiceGroupID) VALUES (1, 50, 900, 2)");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupC), mine), MakeConfigRetcode(kConfigNoPublishRight));
  EXPECT_EQ(service_.EnforceObjects(1, Group(kGroupAB), mine).GetCode(), 0);
  EXPECT_EQ(service_.UnenforceAllObjects(Group(kGroupAB)), MakeConfigRetcode(kConfigNoUnenforceRight));
}

// An account value stands for the stored account its path names: an "ID" of another account's in it
// would borrow that account's rights and record that account as the maker.
TEST_F(SessionAccountsTest, AValueCarryingAnotherAccountsIdIsRefused) {
  Exec(u"INSERT INTO KesAccountRoles (ID, AccountID, RoleID, ServiceGroupID) VALUES (1, 50, 900, 2)");
  OKesAccount forged = Account(kBert);
  forged.SetInt32("ID", kAnna);
  EXPECT_EQ(service_.PublishObjects(1, forged, Group(kGroupA), List({Object(u"Rule", 1, u"r")})),
            MakeConfigRetcode(kConfigUnknownAccount));
  EXPECT_EQ(service_.AddPrivateObjects(1, forged, List({Object(u"Rule", 1, u"r")}), 0),
            MakeConfigRetcode(kConfigUnknownAccount));
  EXPECT_TRUE(Texts(u"SELECT ID FROM KesConfigObjects").empty());
  // Anna's path with Bert's ID reaches neither account's private objects; Bert's own value is not Anna's.
  OKesAccount bertsId = Account(kAnna);
  bertsId.SetInt32("ID", kBert);
  EXPECT_EQ(service_.DeleteAllPrivateObjects(bertsId), MakeConfigRetcode(kConfigUnknownAccount));
  EXPECT_EQ(service_.GetPrivateObjects(1, Account(kBert), ODataObjectList()), MakeConfigRetcode(kConfigNotOwned));

  // Without an "ID" the value is the account of its path: Bert's, which Anna neither publishes nor stores as.
  OKesAccount byPath = Account(kBert);
  byPath.RemoveProperty("ID");
  EXPECT_EQ(service_.PublishObjects(1, byPath, Group(kGroupA), List({Object(u"Rule", 1, u"r")})),
            MakeConfigRetcode(kConfigNotOwned));
  EXPECT_EQ(service_.AddPrivateObjects(1, byPath, List({Object(u"Rule", 1, u"r")}), 0),
            MakeConfigRetcode(kConfigNotOwned));
  OKesAccount annaByPath = Account(kAnna);
  annaByPath.RemoveProperty("ID");
  ASSERT_EQ(service_.AddPrivateObjects(1, annaByPath, List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ASSERT_EQ(service_.PublishObjects(1, Account(kAnna), Group(kGroupA), List({Object(u"Rule", 1, u"r")})).GetCode(), 0);
  EXPECT_EQ(Texts(u"SELECT 'private:' || CreatorID FROM PrivateKesConfigObjects UNION ALL "
                  u"SELECT 'published:' || CreatorID FROM PublishedKesConfigObjects"),
            (std::vector<std::string>{"private:50", "published:50"}));
}

// A role the group carries serves its members: an account registered but belonging elsewhere gains
// nothing from the administrator role of group A.
TEST_F(SessionAccountsTest, AGroupsRoleServesItsMembersOnly) {
  Exec(u"INSERT INTO Roles (ID, Name) VALUES (61445, 'Kestrava Administrator - All Rights')");
  Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (61445, 57344)");
  Exec(u"INSERT INTO ServiceGroupRoles (ID, RoleID, ServiceGroupID) VALUES (1, 61445, 2)");
  Exec(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (2, 4, 51)");
  ActAs(kBert);
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kBert), List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ODataObjectList berts;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kBert), berts).GetCode(), 0);
  const struct {
    const char* name;
    std::function<retcode()> call;
    std::int32_t refused;
  } cases[] = {
      {"enforce", [&] { return service_.EnforceObjects(1, Group(kGroupA), berts); }, kConfigNoPublishRight},
      {"publish",
       [&] { return service_.PublishObjects(1, Account(kBert), Group(kGroupA), List({Object(u"Copy", 1, u"c")})); },
       kConfigNoPublishRight},
      {"unenforce all", [&] { return service_.UnenforceAllObjects(Group(kGroupA)); }, kConfigNoUnenforceRight},
      {"unpublish all", [&] { return service_.UnpublishAllObjects(Group(kGroupA)); }, kConfigNoPublishRight},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), MakeConfigRetcode(c.refused)) << c.name;
  EXPECT_EQ(Texts(u"SELECT Name FROM KesConfigObjects"), std::vector<std::string>{"Rule"});
  EXPECT_EQ(Texts(u"SELECT CreatorID FROM PrivateKesConfigObjects"), std::vector<std::string>{"51"});

  // A member of A/B belongs to A as well.
  Exec(u"INSERT INTO ServiceGroupAccounts (ID, ServiceGroupID, KesAccountID) VALUES (3, 3, 51)");
  for (const auto& c : cases) EXPECT_EQ(c.call().GetCode(), 0) << c.name;
}

// The account service takes adapters of its own: an operation holding one while it asks would starve
// when the pool runs low, and an account service that found no adapter has not found the account missing.
TEST_F(SessionAccountsTest, ChecksTakeTheirAdaptersBeforeTheOperation) {
  Exec(u"INSERT INTO RoleRights (RoleID, RightID) VALUES (900, 58112)");
  Exec(u"INSERT INTO KesAccountRoles (ID, AccountID, RoleID, ServiceGroupID) VALUES (1, 50, 900, 2)");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"Rule", 1, u"r")}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);
  const OKesServiceGroup group = Group(kGroupA);
  const std::pair<const char*, std::function<retcode()>> operations[] = {
      {"EnforceObjects", [&] { return service_.EnforceObjects(1, group, mine); }},
      {"UnenforceObjectsOfType", [&] { return service_.UnenforceObjectsOfType(group, 1); }},
      {"PublishObjects", [&] { return service_.PublishObjects(1, Account(kAnna), group, List({Object(u"Copy", 1, u"c")})); }},
      {"UnpublishAllObjects", [&] { return service_.UnpublishAllObjects(group); }},
      {"AddPrivateObjects", [&] { return service_.AddPrivateObjects(1, Account(kAnna), List({Object(u"New", 1, u"n")}), 0); }},
  };

  auto& pool = KestravaDL::DBAdapterPool::Instance();
  std::vector<KestravaDL::DBAdapter*> taken;
  while (KestravaDL::DBAdapter* adapter = pool.TryAcquire()) taken.push_back(adapter);
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), MakeConfigRetcode(kConfigNoAdapter)) << name;

  pool.Release(taken.back());
  taken.pop_back();
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation().GetCode(), 0) << name;
  for (KestravaDL::DBAdapter* adapter : taken) pool.Release(adapter);
  EXPECT_EQ(Texts(u"SELECT Name || ':' || CreatorID FROM KesConfigObjects JOIN PrivateKesConfigObjects ON ObjectID = ID "
                  u"ORDER BY Name"),
            (std::vector<std::string>{"New:50", "Rule:50"}));
  EXPECT_TRUE(Texts(u"SELECT ObjectID FROM EnforcedKesConfigObjects UNION ALL "
                    u"SELECT ObjectID FROM PublishedKesConfigObjects").empty());
}

using PoolTakenTest = ConfigServiceTest;

TEST_F(PoolTakenTest, EveryOperationAnswersNoAdapterAndKeepsWhatIsStored) {
  Grant(kGroupA, kRightPublishOrEnforce, kAnna);
  Grant(kGroupA, kRightUnenforce, kAnna);
  const OKesConfigObject kept = Object(u"Kept", 1, u"k");
  ASSERT_EQ(service_.AddPrivateObjects(1, Account(kAnna), List({kept}), 0).GetCode(), 0);
  ODataObjectList mine;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), mine).GetCode(), 0);

  auto& pool = KestravaDL::DBAdapterPool::Instance();
  std::vector<KestravaDL::DBAdapter*> taken;
  while (KestravaDL::DBAdapter* adapter = pool.TryAcquire()) taken.push_back(adapter);
  const OKesAccount anna = Account(kAnna);
  const OKesServiceGroup group = Group(kGroupA);
  const std::pair<const char*, std::function<retcode()>> operations[] = {
      {"AddPrivateObjects", [&] { return service_.AddPrivateObjects(1, anna, List({Object(u"New", 1, u"n")}), 0); }},
      {"GetPrivateObjects", [&] { return service_.GetPrivateObjects(1, anna, ODataObjectList()); }},
      {"DeletePrivateObjects", [&] { return service_.DeletePrivateObjects(anna, mine); }},
      {"DeletePrivateObjectsOfType", [&] { return service_.DeletePrivateObjectsOfType(anna, 1); }},
      {"DeleteAllPrivateObjects", [&] { return service_.DeleteAllPrivateObjects(anna); }},
      {"EnforceObjects", [&] { return service_.EnforceObjects(1, group, mine); }},
      {"GetEnforcedObjects", [&] { return service_.GetEnforcedObjects(1, group, ODataObjectList()); }},
      {"UnenforceAllObjects", [&] { return service_.UnenforceAllObjects(group); }},
      {"UnenforceObjectsOfType", [&] { return service_.UnenforceObjectsOfType(group, 1); }},
      {"UnenforceObjects", [&] { return service_.UnenforceObjects(group, mine); }},
      {"PublishObjects", [&] { return service_.PublishObjects(1, anna, group, mine); }},
      {"GetPublishedObjects", [&] { return service_.GetPublishedObjects(1, group, ODataObjectList()); }},
      {"UnpublishAllObjects", [&] { return service_.UnpublishAllObjects(group); }},
      {"UnpublishObjectsOfType", [&] { return service_.UnpublishObjectsOfType(group, 1); }},
      {"UnpublishObjects", [&] { return service_.UnpublishObjects(group, mine); }},
      {"GetObjectByID", [&] { return service_.GetObjectByID(1, OKesConfigObject()); }},
      {"UpdateObject", [&] { return service_.UpdateObject(0, OKesConfigObject(mine.GetHead()), kept); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), MakeConfigRetcode(kConfigNoAdapter)) << name;
  EXPECT_EQ(service_.Initialize(false), MakeDatabaseRetcode(4));
  for (KestravaDL::DBAdapter* adapter : taken) pool.Release(adapter);

  ODataObjectList after;
  ASSERT_EQ(service_.GetPrivateObjects(1, Account(kAnna), after).GetCode(), 0);
  EXPECT_EQ(Names(after), std::vector<std::string>{"Kept"});
}

using InitializeTest = ConfigServiceTest;

TEST_F(InitializeTest, VersionRowDecides) {
  EXPECT_EQ(Texts(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'Kestrava Configuration Service'"),
            std::vector<std::string>{"02.00.00"});
  EXPECT_EQ(service_.Initialize(false).GetCode(), 0);

  // A row that cannot be read is not a missing schema, even where a missing one would be made.
  Exec(u"UPDATE ServiceDBVersion SET Version = '01.09.09', MetaData = 'ZZ'");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    const retcode rc = service_.Initialize(allow);
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
    EXPECT_EQ(rc.GetCode(), 17);
  }
  EXPECT_EQ(Texts(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'Kestrava Configuration Service'"),
            std::vector<std::string>{"01.09.09"});

  Exec(u"DELETE FROM ServiceDBVersion");
  KestravaDL::testing::TraceCapture trace;
  EXPECT_EQ(service_.Initialize(false), MakeConfigRetcode(kConfigNoSchema));
  EXPECT_EQ(trace.Count("Configuration Service :: Initialize returns KXOERR_SCHEMA_DOES_NOT_EXIST"), 1);
}

// A version row that cannot be looked up says nothing of the stored schema: the start stops with the
// look-up's own error instead of taking the database for a new one.
TEST_F(InitializeTest, FailedVersionLookUpStopsTheStartAndChangesNothing) {
  for (const auto& broken : KestravaDL::testing::kBrokenVersionQueries) {
    SCOPED_TRACE(broken.what);
    Exec(broken.breakIt);
    const std::vector<std::string> before = Texts(KestravaDL::testing::kSqliteSchemaDump);
    KestravaDL::testing::TraceCapture trace;
    KestravaDL::testing::ExpectStartStoppedByTheDatabase([&](bool allow) { return service_.Initialize(allow); });
    EXPECT_EQ(trace.Count("Configuration Service :: Initialize returns KXOERR_SCHEMA_DOES_NOT_EXIST"), 0);
    EXPECT_EQ(Texts(KestravaDL::testing::kSqliteSchemaDump), before);
    Exec(broken.mendIt);
    EXPECT_EQ(service_.Initialize(false).GetCode(), 0);
  }
  EXPECT_EQ(Texts(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'Kestrava Configuration Service'"),
            std::vector<std::string>{"02.00.00"});
}

}  // namespace
}  // namespace Services::KCoS::KesConfigManagement::testing

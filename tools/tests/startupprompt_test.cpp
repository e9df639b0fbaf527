#include "tools/toolwright/startupprompt.h"

#include <gtest/gtest.h>

#include <deque>

#include <QJsonArray>

#include "outside/kesuiext/messageboxex.h"

namespace Toolwright {
namespace {

using A = PromptReaction::Action;

struct Button {
  const char* text;
  int id;
  bool isDefault;
};

constexpr char kReview[] = "Review the database settings";
constexpr char kCancelText[] = "Cancel and close the application";
constexpr char kKeep[] =
    "Keep the existing database and create a new one.\n(this will open the database settings where you will need to "
    "change the database name)";
constexpr char kUpdateText[] = "Update your product to the latest version";
constexpr char kTemp[] = "Do not change settings and continue with a temporary database for this session";

struct Row {
  int kind;
  long long code;
  bool sqlite, interactive;
  A action;
  const char* title;  // box title, or the message text before "%s"
  const char* text;
  std::vector<Button> buttons;
  int icon = 16;
  int result = kCancel;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {5, 2, true, false, A::Retry, "", "", {}},
      {5, 2, true, true, A::Retry, "", "", {}},
      {5, 2, false, false, A::Box, "Kestrava Initialization\nCreate Database?",
       "The Kestrava Database doesn't yet exists. Do you wish to create it now?",
       {{"Create the Kestrava database using the default settings", 5, true}, {kCancelText, 0, false}}},
      {5, 2, false, true, A::Box, "Kestrava Initialization\nCreate Database?",
       "The Kestrava Database doesn't yet exists. Do you wish to create it now?",
       {{"Create the Kestrava database using the default settings", 5, true}, {kReview, 1, false}, {kCancelText, 0, false}}},
      {5, 3, true, false, A::Message,
       "Kestrava failed to connect to configured database. The program will start with temporary database for this "
       "session.",
       "", {}, 64, kTemporary},
      {5, 3, false, true, A::Box, "Kestrava Initialization\nDatabase Connection Failed",
       "Kestrava failed to connect to configured database",
       {{kReview, 1, false}, {kTemp, 4, false}, {kCancelText, 0, false}}},
      {5, 9, true, false, A::Message, "The specified database could not be created.\n\n", "", {}},
      {5, 9, true, true, A::Box, "Kestrava Initialization\nDatabase Initialization Failed",
       "Kestrava failed to connect to configured database",
       {{kReview, 1, false}, {kTemp, 4, false}, {kCancelText, 0, false}}},
      {5, 19, true, false, A::Box, "Kestrava Initialization\nNewer Database Schema Detected",
       "The existing Kestrava database is a more recent version and cannot be used by this release.",
       {{kUpdateText, 2, false}, {kCancelText, 0, false}}},
      {5, 19, true, true, A::Box, "Kestrava Initialization\nNewer Database Schema Detected",
       "The existing Kestrava database is a more recent version and cannot be used by this release.",
       {{kKeep, 1, true}, {kUpdateText, 2, false}, {kCancelText, 0, false}}},
      {5, 20, true, false, A::Box, "Kestrava Initialization\nUpgrade Database?",
       "The existing Kestrava database is a prior version and needs to be upgraded.\n\nNote that upgrading the "
       "database will render it inoperable to Kestrava users that are on a different version of this product.",
       {{"Upgrade the existing database", 5, true}, {kCancelText, 0, false}}},
      {5, 20, true, true, A::Box, "Kestrava Initialization\nUpgrade Database?",
       "The existing Kestrava database is a prior version and needs to be upgraded.\n\nNote that upgrading the "
       "database will render it inoperable to Kestrava users that are on a different version of this product.",
       {{"Upgrade the existing database", 5, true}, {kKeep, 1, false}, {kCancelText, 0, false}}},
      {5, 21, true, false, A::Box, "Kestrava Initialization\nNew database features detected",
       "The existing Kestrava database has been updated with new features that are used by a later product "
       "revision.\n\nTo benefit from these features, update your product to the latest version.",
       {{kUpdateText, 2, false}, {"Continue without updating Kestrava", 3, true}}},
      {5, 21, false, true, A::Box, "Kestrava Initialization\nNew database features detected",
       "The existing Kestrava database has been updated with new features that are used by a later product "
       "revision.\n\nTo benefit from these features, update your product to the latest version.",
       {{kUpdateText, 2, false}, {"Continue without updating Kestrava", 3, true}}},
      {5, 22, true, false, A::Box, "Kestrava Initialization\nUpdade Database?",
       "The existing Kestrava database is a prior version and needs to be upgraded..\n\nUpdating the database won't "
       "impact other Kestrava users, however it is recommended that other users update their product to the same "
       "version as yours.",
       {{"Update the existing database", 5, true}, {kCancelText, 0, false}}},
      {5, 22, true, true, A::Box, "Kestrava Initialization\nUpdade Database?",
       "The existing Kestrava database is a prior version and needs to be upgraded..\n\nUpdating the database won't "
       "impact other Kestrava users, however it is recommended that other users update their product to the same "
       "version as yours.",
       {{"Update the existing database", 5, true}, {kKeep, 1, false}, {kCancelText, 0, false}}},
      {5, 23, true, false, A::Box, "Kestrava Initialization\nNew Database Schema Required",
       "The existing Kestrava database version is not supported by this release. Do you wish to reset the existing "
       "database?\n\nNote that resetting the database will render it inoperable to Kestrava users that are on a "
       "different version of this product.",
       {{"Reset the existing datase", 5, false}, {kCancelText, 0, false}}},
      {5, 23, true, true, A::Box, "Kestrava Initialization\nNew Database Schema Required",
       "The existing Kestrava database version is not supported by this release. Do you wish to reset the existing "
       "database?\n\nNote that resetting the database will render it inoperable to Kestrava users that are on a "
       "different version of this product.",
       {{"Reset the existing datase", 5, false}, {kKeep, 1, true}, {kCancelText, 0, false}}},
      {5, 7, true, true, A::Message, "Kestrava failed to initialize its core services. \n\n", "", {}},
      {6, 9, true, false, A::Retry, "", "", {}},
      {6, 10, true, false, A::Message, "The inventory database could not be created.\n\n", "", {}},
      {6, 4, true, true, A::Message, "Kestrava failed to initialize inventory service. \n\n", "", {}},
      {7, 2, true, false, A::Message, "The accounts database could not be created.\n\n", "", {}},
      {7, 3, true, false, A::Retry, "", "", {}},
      {7, 6, true, false, A::Message,
       "You are not currently registered as a user in Kestrava. \n\n Please contact your administrator to get "
       "registered",
       "", {}},
      {7, 33, false, true, A::Message,
       "You do not have required role assigned to you. \n\n Please contact admin for necessary roles", "", {}},
      {7, 1, true, false, A::Message, "Kestrava failed to initialize accounts service. \n\n", "", {}},
      {8, 3, true, false, A::Message, "Configuration objects service database could not be created.\n\n", "", {}},
      {8, 4, true, true, A::Retry, "", "", {}},
      {8, 9, true, false, A::Message, "Kestrava failed to initialize configuration objects service. \n\n", "", {}},
      {1, 5, true, false, A::Message, "Kestrava failed to initialize its core services. \n\n", "", {}},
      {2, 0x80070005, true, false, A::Message, "Kestrava failed to initialize its core services. \n\n", "", {}},
  };
  return r;
}

TEST(StartupPromptTest, EveryRowGivesItsTextsAndButtons) {
  for (const Row& row : rows()) {
    const retcode rc = retcode::Make(row.kind, row.code, u"the detail");
    const PromptReaction r = ReactionFor(rc, row.sqlite, row.interactive);
    const std::string label = std::to_string(row.kind) + "," + std::to_string(row.code) + (row.sqlite ? " sqlite" : "") +
                              (row.interactive ? " interactive" : "");
    ASSERT_EQ(r.action, row.action) << label;
    if (row.action == A::Box) {
      EXPECT_EQ(r.title, QString::fromUtf8(row.title)) << label;
      EXPECT_EQ(r.text, QString::fromUtf8(row.text)) << label;
      ASSERT_EQ(r.buttons.size(), row.buttons.size()) << label;
      for (std::size_t i = 0; i < r.buttons.size(); ++i) {
        EXPECT_EQ(r.buttons[i].text, QString::fromUtf8(row.buttons[i].text)) << label;
        EXPECT_EQ(r.buttons[i].id, row.buttons[i].id) << label;
        EXPECT_EQ(r.buttons[i].isDefault, row.buttons[i].isDefault) << label;
      }
    } else if (row.action == A::Message) {
      EXPECT_EQ(r.title, "Kestrava") << label;
      EXPECT_TRUE(r.text.startsWith(QString::fromUtf8(row.title))) << label << ": " << r.text.toStdString();
      // "%s" is filled with the result's message, which ends with its own text.
      const bool hasMessage = std::string(row.title).find("\n\n") != std::string::npos &&
                              std::string(row.title).back() == '\n';
      EXPECT_EQ(r.text.endsWith("the detail"), hasMessage) << label << ": " << r.text.toStdString();
      EXPECT_EQ(r.icon, row.icon) << label;
      EXPECT_EQ(r.result, row.result) << label;
    }
  }
}

// The prompt against a scripted start and a scripted user.
class PromptFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMessageBoxEx::SetPresenter([this](CMessageBoxEx& box) {
      shown_.push_back(box.ToJson());
      if (answers_.empty()) return box.DefaultId();
      const int id = answers_.front();
      answers_.pop_front();
      return id;
    });
  }
  void TearDown() override { CMessageBoxEx::SetPresenter({}); }

  int Run(std::vector<retcode> results, bool sqlite, bool temporaryInUse = false) {
    Services::KCoS::Datastore::ODatabaseConfig config;
    config.SetInt32("prov", sqlite ? 3 : 6);
    Services::KCoS::OKCoS_Ini ini;
    ini.SetObject("DBSets", config);
    std::deque<retcode> queue(results.begin(), results.end());
    return ShowStartupDatabasePrompt(ini, false, false, {}, [&](const Services::KCoS::OKCoS_Ini&, bool allowCreate) {
      creates_.push_back(allowCreate);
      const retcode rc = queue.empty() ? retcode::Make(RCK_HRESULT, 0) : queue.front();
      if (!queue.empty()) queue.pop_front();
      return rc;
    }, temporaryInUse);
  }
  static retcode Db(int code) { return retcode::Make(RCK_DATABASE, code); }

  std::deque<int> answers_;
  std::vector<QJsonObject> shown_;
  std::vector<bool> creates_;
};

TEST_F(PromptFlowTest, SuccessGoesOnWithoutAsking) {
  EXPECT_EQ(Run({retcode::Make(RCK_HRESULT, 0)}, true), kGoOn);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(creates_, std::vector<bool>({false}));
}

TEST_F(PromptFlowTest, AMissingSqliteDatabaseIsCreatedUnasked) {
  EXPECT_EQ(Run({Db(2), retcode::Make(RCK_HRESULT, 0)}, true), kGoOn);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(creates_, std::vector<bool>({false, true}));
}

TEST_F(PromptFlowTest, AnswersLeadWhereTheyShould) {
  // Create on another database: the start runs again with creation allowed.
  answers_ = {5};
  EXPECT_EQ(Run({Db(2), retcode::Make(RCK_HRESULT, 0)}, false), kGoOn);
  EXPECT_EQ(creates_, std::vector<bool>({false, true}));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].value("heading").toString(), "Create Database?");

  for (const auto& [answer, expected] : {std::pair(2, int(kUpdate)), std::pair(3, int(kGoOn))}) {
    creates_.clear();
    answers_ = {answer};
    EXPECT_EQ(Run({Db(21)}, true), expected);
    EXPECT_EQ(creates_.size(), 1u);
  }
  answers_ = {2};
  EXPECT_EQ(Run({Db(19)}, true), kUpdate);
  answers_ = {0};
  EXPECT_EQ(Run({Db(23)}, true), kCancel);

  // Not reachable: the information message, then the temporary database.
  shown_.clear();
  EXPECT_EQ(Run({Db(3)}, true), kTemporary);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].value("icon").toInt(), 64);
  EXPECT_EQ(shown_[0].value("buttons").toArray().size(), 1);

  // A message ends the start.
  shown_.clear();
  EXPECT_EQ(Run({retcode::Make(RCK_ACCOUNT, 6)}, true), kCancel);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].value("caption").toString(), "Kestrava");
}

TEST_F(PromptFlowTest, RepeatsAreBounded) {
  // A retry asked for again after the run with creation allowed: shown as a message, nothing more runs.
  EXPECT_EQ(Run({Db(2), Db(2), Db(2)}, true), kCancel);
  EXPECT_EQ(creates_, std::vector<bool>({false, true}));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].value("description").toString().startsWith("Kestrava failed to initialize its core services."));

  creates_.clear();
  shown_.clear();
  answers_ = {5, 5};
  EXPECT_EQ(Run({Db(20), Db(20), Db(20)}, true), kCancel);
  EXPECT_EQ(creates_, std::vector<bool>({false, true}));
  EXPECT_EQ(shown_.size(), 3u);  // the question twice, then the message

  // The temporary database cannot be reached either: the result is shown, the start ends.
  creates_.clear();
  shown_.clear();
  EXPECT_EQ(Run({Db(3)}, true, true), kCancel);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].value("description").toString().startsWith("Kestrava failed to initialize its core services."));
  EXPECT_EQ(shown_[0].value("icon").toInt(), 16);

  // After the retry a different answer is still honoured.
  creates_.clear();
  answers_ = {3};
  EXPECT_EQ(Run({retcode::Make(RCK_INVENTORY, 9), Db(21)}, true), kGoOn);
  EXPECT_EQ(creates_, std::vector<bool>({false, true}));
}

}  // namespace
}  // namespace Toolwright

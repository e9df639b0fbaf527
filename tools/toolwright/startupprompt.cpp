#include "tools/toolwright/startupprompt.h"

#include "outside/kescmn/kescmnmodule.h"
#include "outside/kesuiext/messageboxex.h"
#include "platform/text/qstring.h"

namespace Toolwright {
namespace {

// When a row applies besides its kind and code.
enum class When { Always, Interactive, NotInteractive, Sqlite, NotSqlite };

struct ButtonRow {
  const char16_t* text;
  int id;
  bool isDefault;
  bool interactiveOnly;
};

struct Row {
  int kind;  // -1: any other kind
  int code;  // -1: any other code of the kind
  When when;
  PromptReaction::Action action;
  const char16_t* title;  // box title, or message text with "%s"
  const char16_t* text;   // box description
  std::vector<ButtonRow> buttons;
  int icon = 16;
  int result = kCancel;
};

constexpr char16_t kReviewText[] = u"Review the database settings";
constexpr char16_t kCancelText[] = u"Cancel and close the application";
constexpr char16_t kKeepText[] =
    u"Keep the existing database and create a new one.\n(this will open the database settings where you will need "
    u"to change the database name)";
constexpr char16_t kUpdateText[] = u"Update your product to the latest version";
constexpr char16_t kTempText[] = u"Do not change settings and continue with a temporary database for this session";
constexpr char16_t kConnectText[] = u"Kestrava failed to connect to configured database";
constexpr char16_t kCoreText[] = u"Kestrava failed to initialize its core services. \n\n%s";

using A = PromptReaction::Action;

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {5, 2, When::Sqlite, A::Retry, nullptr, nullptr, {}},
      {5, 2, When::NotSqlite, A::Box, u"Kestrava Initialization\nCreate Database?",
       u"The Kestrava Database doesn't yet exists. Do you wish to create it now?",
       {{u"Create the Kestrava database using the default settings", kRetry, true, false},
        {kReviewText, kReview, false, true},
        {kCancelText, kCancel, false, false}}},
      {5, 3, When::NotInteractive, A::Message,
       u"Kestrava failed to connect to configured database. The program will start with temporary database for this "
       u"session.",
       nullptr, {}, 64, kTemporary},
      {5, 3, When::Interactive, A::Box, u"Kestrava Initialization\nDatabase Connection Failed", kConnectText,
       {{kReviewText, kReview, false, false}, {kTempText, kTemporary, false, false}, {kCancelText, kCancel, false, false}}},
      {5, 9, When::NotInteractive, A::Message, u"The specified database could not be created.\n\n%s", nullptr, {}},
      {5, 9, When::Interactive, A::Box, u"Kestrava Initialization\nDatabase Initialization Failed", kConnectText,
       {{kReviewText, kReview, false, false}, {kTempText, kTemporary, false, false}, {kCancelText, kCancel, false, false}}},
      {5, 19, When::Always, A::Box, u"Kestrava Initialization\nNewer Database Schema Detected",
       u"The existing Kestrava database is a more recent version and cannot be used by this release.",
       {{kKeepText, kReview, true, true}, {kUpdateText, kUpdate, false, false}, {kCancelText, kCancel, false, false}}},
      {5, 20, When::Always, A::Box, u"Kestrava Initialization\nUpgrade Database?",
       u"The existing Kestrava database is a prior version and needs to be upgraded.\n\nNote that upgrading the "
       u"database will render it inoperable to Kestrava users that are on a different version of this product.",
       {{u"Upgrade the existing database", kRetry, true, false},
        {kKeepText, kReview, false, true},
        {kCancelText, kCancel, false, false}}},
      {5, 21, When::Always, A::Box, u"Kestrava Initialization\nNew database features detected",
       u"The existing Kestrava database has been updated with new features that are used by a later product "
       u"revision.\n\nTo benefit from these features, update your product to the latest version.",
       {{kUpdateText, kUpdate, false, false}, {u"Continue without updating Kestrava", kGoOn, true, false}}},
      {5, 22, When::Always, A::Box, u"Kestrava Initialization\nUpdade Database?",
       u"The existing Kestrava database is a prior version and needs to be upgraded..\n\nUpdating the database won't "
       u"impact other Kestrava users, however it is recommended that other users update their product to the same "
       u"version as yours.",
       {{u"Update the existing database", kRetry, true, false},
        {kKeepText, kReview, false, true},
        {kCancelText, kCancel, false, false}}},
      {5, 23, When::Always, A::Box, u"Kestrava Initialization\nNew Database Schema Required",
       u"The existing Kestrava database version is not supported by this release. Do you wish to reset the existing "
       u"database?\n\nNote that resetting the database will render it inoperable to Kestrava users that are on a "
       u"different version of this product.",
       {{u"Reset the existing datase", kRetry, false, false},
        {kKeepText, kReview, true, true},
        {kCancelText, kCancel, false, false}}},
      {5, -1, When::Always, A::Message, kCoreText, nullptr, {}},
      {6, 9, When::Always, A::Retry, nullptr, nullptr, {}},
      {6, 10, When::Always, A::Message, u"The inventory database could not be created.\n\n%s", nullptr, {}},
      {6, -1, When::Always, A::Message, u"Kestrava failed to initialize inventory service. \n\n%s", nullptr, {}},
      {7, 2, When::Always, A::Message, u"The accounts database could not be created.\n\n%s", nullptr, {}},
      {7, 3, When::Always, A::Retry, nullptr, nullptr, {}},
      {7, 6, When::Always, A::Message,
       u"You are not currently registered as a user in Kestrava. \n\n Please contact your administrator to get "
       u"registered",
       nullptr, {}},
      {7, 33, When::Always, A::Message,
       u"You do not have required role assigned to you. \n\n Please contact admin for necessary roles", nullptr, {}},
      {7, -1, When::Always, A::Message, u"Kestrava failed to initialize accounts service. \n\n%s", nullptr, {}},
      {8, 3, When::Always, A::Message, u"Configuration objects service database could not be created.\n\n%s", nullptr, {}},
      {8, 4, When::Always, A::Retry, nullptr, nullptr, {}},
      {8, -1, When::Always, A::Message, u"Kestrava failed to initialize configuration objects service. \n\n%s",
       nullptr, {}},
      {-1, -1, When::Always, A::Message, kCoreText, nullptr, {}},
  };
  return rows;
}

bool applies(When when, bool sqlite, bool interactive) {
  switch (when) {
    case When::Always:
      return true;
    case When::Interactive:
      return interactive;
    case When::NotInteractive:
      return !interactive;
    case When::Sqlite:
      return sqlite;
    case When::NotSqlite:
      return !sqlite;
  }
  return false;
}

QString withMessage(const char16_t* text, const retcode& rc) {
  QString out = kes::text::toQString(text);
  const qsizetype at = out.indexOf(QStringLiteral("%s"));
  if (at >= 0) out.replace(at, 2, kes::text::toQString(RetcodeMessage(rc).GetText()));
  return out;
}

PromptReaction fromRow(const Row& row, const retcode& rc, bool interactive) {
  PromptReaction r;
  r.action = row.action;
  r.icon = row.icon;
  r.result = row.result;
  if (row.action == A::Box) {
    r.title = kes::text::toQString(row.title);
    r.text = kes::text::toQString(row.text);
    for (const ButtonRow& b : row.buttons)
      if (interactive || !b.interactiveOnly) r.buttons.push_back({kes::text::toQString(b.text), b.id, b.isDefault});
  } else if (row.action == A::Message) {
    r.title = QStringLiteral("Kestrava");
    r.text = withMessage(row.title, rc);
  }
  return r;
}

// The error message that ends a start the table would repeat.
PromptReaction coreMessage(const retcode& rc) {
  PromptReaction message;
  message.title = QStringLiteral("Kestrava");
  message.text = withMessage(kCoreText, rc);
  return message;
}

int show(const PromptReaction& r, UIExtbase::IconHandle icon) {
  CSplashWndEx::HideSplashScreen(1);
  if (r.action == A::Message) {
    CMessageBoxEx::Message(r.title, r.text, r.icon).ShowMessage();
    return r.result;
  }
  CMessageBoxEx box;
  if (icon)
    box.SetMainIcon(icon.resource);
  else
    box.SetMainIconCommon(48);
  box.SetTitle(r.title);
  box.SetDescription(r.text);
  for (const PromptButton& b : r.buttons) box.AddButton(b.text, b.id, b.isDefault);
  return box.ShowMessage();
}

}  // namespace

PromptReaction ReactionFor(const retcode& rc, bool sqlite, bool interactive) {
  const int kind = rc.GetKind();
  const int code = static_cast<int>(kind == RCK_HRESULT ? (rc.GetCode() & 0xffff) : rc.GetCode());
  const Row* match = nullptr;
  for (const Row& row : table()) {
    const bool kindMatches = row.kind == kind || row.kind == -1;
    const bool codeMatches = row.code == code || row.code == -1;
    if (kindMatches && codeMatches && applies(row.when, sqlite, interactive)) {
      match = &row;
      break;
    }
  }
  return fromRow(*match, rc, interactive);
}

int ShowStartupDatabasePrompt(const Services::KCoS::OKCoS_Ini& ini, bool allowCreate, bool interactive,
                              UIExtbase::IconHandle icon, const Initializer& initialize, bool temporaryInUse) {
  const bool sqlite = ini.GetDatabaseConfig().IsSqlite();
  bool retried = false;
  for (;;) {
    const retcode rc = initialize(ini, allowCreate);
    if (rc.IsSuccess()) return kGoOn;
    PromptReaction reaction = ReactionFor(rc, sqlite, interactive);
    const bool leadsToTemporary = reaction.action == A::Message && reaction.result == kTemporary;
    if (temporaryInUse && leadsToTemporary) reaction = coreMessage(rc);
    int answer = reaction.action == A::Retry ? kRetry : show(reaction, icon);
    if (temporaryInUse && answer == kTemporary) {
      show(coreMessage(rc), icon);
      return kCancel;
    }
    if (answer != kRetry) return answer;
    if (retried) {
      // The run with creation allowed asks again: the result is shown, nothing more is tried.
      show(coreMessage(rc), icon);
      return kCancel;
    }
    retried = true;
    allowCreate = true;
  }
}

}  // namespace Toolwright

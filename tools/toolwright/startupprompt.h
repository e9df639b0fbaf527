// Toolwright's start-up database prompt: the central services are started and a failure becomes a
// question (an option box) or a message, from one table of reactions keyed by the result's kind and
// code, the database (SQLite or not) and whether the prompt is interactive. Ids the caller sees:
// 0 cancel or error, 1 review the settings, 2 update the product, 3 go on, 4 temporary database.
// Repeats are bounded: a retry runs once more with creation allowed; asked again, the result is shown
// as a message and the answer is 0. One thread.
#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "core/kcosrecords.h"
#include "core/retcode.h"
#include "outside/kesuiext/uiextbase.h"

namespace Toolwright {

enum PromptAnswer : int { kCancel = 0, kReview = 1, kUpdate = 2, kGoOn = 3, kTemporary = 4, kRetry = 5 };

struct PromptButton {
  QString text;
  int id = 0;
  bool isDefault = false;
};

// What one failure leads to.
struct PromptReaction {
  enum Action { Box, Message, Retry };
  Action action = Message;
  QString title;        // box: "caption\nheading"; message: the caption "Kestrava"
  QString text;         // box: the description; message: the text with the result's message filled in
  std::vector<PromptButton> buttons;  // box only, the interactive-only ones already left out
  int icon = 16;        // message: MB_ICONERROR or MB_ICONINFORMATION
  int result = kCancel;  // message: the answer after it
};

// The reaction to a failed start (kind 2 codes by their low 16 bits).
PromptReaction ReactionFor(const retcode& rc, bool sqlite, bool interactive);

using Initializer = std::function<retcode(const Services::KCoS::OKCoS_Ini&, bool allowCreate)>;

// Starts the services with the initializer and asks; returns the answer. Boxes and messages go through
// CMessageBoxEx::ShowMessage. On the temporary database (temporaryInUse) a failure that would lead to
// it again is shown as a message and the answer is 0.
int ShowStartupDatabasePrompt(const Services::KCoS::OKCoS_Ini& ini, bool allowCreate, bool interactive,
                              UIExtbase::IconHandle icon, const Initializer& initialize, bool temporaryInUse = false);

}  // namespace Toolwright

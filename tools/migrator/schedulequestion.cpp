#include "tools/migrator/schedulequestion.h"

#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/uiextbase.h"

namespace KES_MIGRATOR {

ScheduleAnswer AskScheduleQuestion(const QString& scopeActionName) {
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava Migrator\nThe '%1' Scope Action is Scheduled.").arg(scopeActionName));
  box.SetDescription(QStringLiteral("Do you want to:"));
  box.AddButton(QStringLiteral("Remove the schedule from Kestrava v7 and migrate it to Kestrava v8"), 10, true);
  box.AddButton(QStringLiteral("Leave the schedule in Kestrava v7 and migrate the scope actions without schedule"), 11);
  box.SetFooterCheck(QStringLiteral("Do not prompt me anymore..."), false);
  box.SetMainIconCommon(CMessageBoxEx::kIconQuestion);
  UIExtbase::PlaySoundEx(0);
  const int chosen = box.ShowMessage();
  return {chosen == 11 ? 11 : 10, box.FooterChecked()};
}

}  // namespace KES_MIGRATOR

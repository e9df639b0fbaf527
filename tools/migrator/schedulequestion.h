// The question the scope-action migration asks for a scheduled scope action, as KesUIExt's option box:
// remove the v7 schedule and move it (10), or leave it (11), with the footer check mark that answers the
// remaining scope actions of the run alike. Shown by the process's box presenter; GUI thread.
#pragma once

#include "tools/migrator/legmigobject.h"

namespace KES_MIGRATOR {

ScheduleAnswer AskScheduleQuestion(const QString& scopeActionName);

}  // namespace KES_MIGRATOR

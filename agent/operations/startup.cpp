// Commands 7, 12 and 138: startup programs listed, deleted, switched off and on.
#include "agent/operations/systemhandlers.h"
#include "collectors/startup.h"

namespace kes::agent::operations {

DWORD SystemHandlers::ListStartupItems(KesCSFrame& frame, RequestContext&) {
  return AnswerList(frame, u"inf", [this](auto& list) { return collectors::ListStartupItems(computer_, list); });
}

DWORD SystemHandlers::DeleteStartupItem(KesCSFrame& frame, RequestContext&) {
  const std::u16string name = frame.GetDataString(0), path = frame.GetDataString(2);
  const std::int32_t type = frame.GetDataInt(1);
  frame.RemoveAllData();
  return collectors::DeleteStartupItem(computer_, name, type, path);
}

DWORD SystemHandlers::SetStartupItemState(KesCSFrame& frame, RequestContext&) {
  const std::u16string name = frame.GetDataString(0), path = frame.GetDataString(2);
  const std::int32_t type = frame.GetDataInt(1);
  const bool disable = frame.GetDataInt(3) != 0;
  frame.RemoveAllData();
  return collectors::SetStartupItemDisabled(computer_, name, type, path, disable);
}

}  // namespace kes::agent::operations

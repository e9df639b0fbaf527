#include "outside/kessrvui/pastsession.h"

#include "outside/kessrvui/helperprogram.h"
#include "platform/text/format.h"

namespace kes::kessrvui {

void RegisterPastSessionHandler() {
  RegisterHelperHandler(55, [](agent::KesCSFrame_Base& frame, HelperContext& context) {
    frame.RemoveAllData();
    context.computer.journal().record(
        "kessrvui", "PastSessionNotification",
        {{u"session", text::formatW(u"%u", static_cast<unsigned>(context.session))}}, 0);
    frame.SetWin32Result(0);
  });
}

}  // namespace kes::kessrvui

// Arbitrary bytes as a request frame's wire text (UTF-16LE), parsed as the worker parses it and handed to
// the dispatcher with stub handlers and forwarders, from an administrator and from a plain user: every
// request gets exactly one answer: the frame itself as a result, or, on a row that may take the
// connection, the one answer its handler sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/host/dispatcher.h"
#include "agent/protocol/frame.h"

namespace {

using kes::agent::KesCSFrame;
using namespace kes::agent::host;

struct NoConnection {};
using FuzzDispatcher = Dispatcher<KesCSFrame, NoConnection>;

int sent = 0;

FuzzDispatcher& Instance() {
  // No computer: the rows that read one answer with its error, and nothing is opened or written.
  static FuzzDispatcher* dispatcher = [] {
    auto* d = new FuzzDispatcher(kes::machine::Machine());
    for (const CommandRow& row : CommandTable()) {
      if (row.handler.empty() || row.route == Route::Own) continue;
      d->Register(row.handler, [](KesCSFrame& frame, FuzzDispatcher::Context& context) {
        frame.RemoveAllData();
        frame.AddDataString(u"stub");
        if (context.connection) {
          ++sent;
          context.handedOver = true;
        }
        return DWORD{7};
      });
    }
    const auto forward = [](KesCSFrame& frame, FuzzDispatcher::Context& context, const CommandRow&) {
      frame.frameType = 1;
      frame.resultCode = 9;
      if (context.connection) {
        ++sent;
        context.handedOver = true;
      }
    };
    d->SetHelperForwarder(forward);
    d->SetAllSessionsForwarder(forward);
    return d;
  }();
  return *dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool admin : {true, false}) {
    KesCSFrame frame;
    if (!frame.FromWire(data, size)) frame.Reset();
    FuzzDispatcher::Context context;
    context.connection = std::make_shared<NoConnection>();
    context.clientIsAdmin = admin;
    sent = 0;
    const int returned = Instance().Dispatch(frame, context);
    if (returned == 0 && (frame.frameType != 1 || sent != 0)) std::abort();
    if (returned == 1 && sent != 1) std::abort();
    if (returned != 0 && returned != 1) std::abort();
    frame.ToWire();
  }
  return 0;
}

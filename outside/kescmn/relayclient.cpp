#include "outside/kescmn/relayclient.h"

#include "platform/text/qstring.h"

namespace Kescmn {

RelayEvent ReadRelayUntilEnd(kes::agent::RelayStream& stream, const std::function<void(const RelayEvent&)>& sink,
                             const std::function<bool()>& stop) {
  using kes::agent::RelayRead;
  const kes::agent::RelayReader reader(kes::agent::RelayDirection::kToClient, kes::agent::kRelayMaxTextBytes);
  for (;;) {
    RelayEvent event;
    kes::agent::RelayMessage message;
    const RelayRead read = stop && stop() ? RelayRead::kFailed : reader.Read(stream, message);
    switch (read) {
      case RelayRead::kIgnored:
        continue;
      case RelayRead::kFailed:
        event.kind = RelayEvent::kLost;
        break;
      case RelayRead::kTooLong:
        event.kind = RelayEvent::kRefused;
        event.text = QStringLiteral("The agent sent a text of %1 bytes, more than the 1 MiB allowed; the session was ended.")
                         .arg(message.length);
        break;
      case RelayRead::kOddLength:
        event.kind = RelayEvent::kRefused;
        event.text = QStringLiteral("The agent sent a text of an odd length (%1 bytes); the session was ended.").arg(message.length);
        break;
      case RelayRead::kMessage:
        if (message.type == kes::agent::kRelayClose) {
          event.kind = RelayEvent::kEnded;
          break;
        }
        event.kind = message.type == kes::agent::kRelayStdError ? RelayEvent::kError : RelayEvent::kOutput;
        event.text = kes::text::toQString(message.text);
        sink(event);
        continue;
    }
    sink(event);
    return event;
  }
}

}  // namespace Kescmn

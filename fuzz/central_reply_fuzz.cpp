// Reads arbitrary bytes as the central server's reply to the agent's client: the length, the payload,
// the block decoder and the frame, unencrypted or under a cipher chosen by the first byte.
#include <cstdint>
#include <cstdlib>

#include "agent/central/client.h"
#include "fuzz/socket_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  KesSocket2 socket;
  if (!kes::fuzzing::AdoptStream(data, size, socket)) return 0;
  KesCSFrame frame;
  if (central::ReadCentralReply(socket, frame, 1000) == 0) {
    if (frame.ID == central::kReplyUnknownRequest && frame.resultCode != central::kUnknownRequestResult) std::abort();
    if (!frame.Items().empty()) {
      central::SettingsText parsed;
      central::ParseSettingsText(frame.GetDataString(0), parsed);
    }
  }
  return 0;
}

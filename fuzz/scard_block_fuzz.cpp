// The smart-card channel's input from arbitrary bytes: the bytes as a client's raw block, and as a channel
// message answered by a redirection server (started, without a reader) and read as the client's answer to
// a reader command. Every length stays inside the bytes; a parsed card never exceeds 36 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/sessions/smartcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent::sessions;
  const std::span<const std::uint8_t> bytes(data, size);

  RawBlock block;
  if (ParseRawBlock(bytes, block) == 0) {
    if (block.cardData.size() > RawBlock::kCardDataMax) std::abort();
    if (block.command != RawBlock::kCardConnected && block.command != RawBlock::kCardRemoved) std::abort();
  } else if (!block.cardData.empty()) {
    std::abort();
  }

  kes::agent::KesCSFrame frame;
  if (!frame.FromWire(data, size)) frame.Reset();
  std::vector<std::uint8_t> answer;
  if (ReadReaderAnswer(frame, answer) == 0 && answer.size() > kes::devices::kReaderAnswerMax) std::abort();

  // The install reads the agent's folder on a computer, which this server has none of.
  if (frame.ID == kChannelInstall) frame.ID = 0;
  DWORD error = 0;
  SmartCardRedirectionServer server(kes::machine::Machine(), {}, error);
  if (error) return 0;
  server.StartRedirection();
  bool end = false;
  server.ProcessCommand(frame, end);
  if (frame.frameType != 1) std::abort();
  (void)frame.ToWire();
  return 0;
}

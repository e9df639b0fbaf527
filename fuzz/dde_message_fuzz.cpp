// The DDE stand-in's socket reader: any bytes as a message and as an answer. A complete message must
// encode back to the bytes it was read from; the reader never reads past them.
#include <cstdint>
#include <cstdlib>

#include "outside/kescmn/ddemessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  DdeMessage message;
  qsizetype consumed = 0;
  if (DecodeDdeMessage(bytes, message, consumed) == DdeDecode::Complete) {
    if (consumed > bytes.size() || EncodeDdeMessage(message) != bytes.left(consumed)) std::abort();
  }
  DdeAnswer answer;
  consumed = 0;
  if (DecodeDdeAnswer(bytes, answer, consumed) == DdeDecode::Complete) {
    if (consumed > bytes.size() || EncodeDdeAnswer(answer) != bytes.left(consumed)) std::abort();
  }
  return 0;
}

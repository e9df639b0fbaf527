#include "agent/protocol/filechunk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/protocol/bytes.h"
#include "agent/protocol/huffman.h"
#include "platform/win32/errors.h"

namespace kes::agent {

namespace {

HRESULT FileError() { return HResultFromWin32(kes::win32::lastError()); }

// A plain message that begins with a compressed block's marker is read as a block: a chunk of the count
// whose bytes spell it, with data that does not pack, would fail the transfer. Chunks stay below it.
constexpr std::uint32_t kMarkerCount = CHuffmanCoder::kMagic[0] | CHuffmanCoder::kMagic[1] << 8 |
                                       CHuffmanCoder::kMagic[2] << 16 | std::uint32_t{CHuffmanCoder::kMagic[3]} << 24;

}  // namespace

ChunkKind ParseChunk(std::span<const std::uint8_t> message, std::span<const std::uint8_t>& data) {
  data = {};
  if (message.size() < 4) return ChunkKind::kMalformed;
  const std::uint32_t count = LoadU32(message.data());
  if (count == kChunkAbort) return ChunkKind::kAbort;
  // Bytes the count leaves out would be dropped unwritten while the file reads as whole.
  if (count != message.size() - 4) return ChunkKind::kMalformed;
  if (count == 0) return ChunkKind::kEnd;
  data = message.subspan(4, count);
  return ChunkKind::kData;
}

HRESULT SendFileChunks(KesSocket2& socket, int fd, std::uint32_t chunkSize, bool waitForAcks) {
  if (fd < 0) {
    const std::uint8_t zero[4] = {};
    return HResultFromWin32(socket.SendMsg(zero, 4, 0));
  }
  chunkSize = std::clamp<std::uint32_t>(chunkSize, 8, kMarkerCount + 3);
  std::vector<std::uint8_t> buffer(chunkSize);
  HRESULT result = 0;
  for (;;) {
    ssize_t n;
    do n = ::read(fd, buffer.data() + 4, chunkSize - 4);
    while (n < 0 && errno == EINTR);
    // A failed read ends the file as the peer can tell: the sender gives up.
    const std::uint32_t count = n < 0 ? kChunkAbort : static_cast<std::uint32_t>(n);
    StoreU32(buffer.data(), count);
    result = HResultFromWin32(socket.SendMsg(buffer.data(), count == kChunkAbort ? 4 : 4 + count, 1));
    if (result != 0) return result;
    if (n < 0) return FileError();
    if (count == 0) return 0;
    if (!waitForAcks) continue;
    std::vector<std::uint8_t> ack;
    result = HResultFromWin32(socket.ReadMsg(ack, socket.MessageLimit()));
    if (result != 0) return result;
    // An acknowledgement that is not one count says neither "more" nor "stop": the file did not cross.
    if (ack.size() != 4) return HResultFromWin32(ERROR_INVALID_DATA);
    if (LoadU32(ack.data()) == 0) return 0;
  }
}

HRESULT ReceiveFileChunks(KesSocket2& socket, int fd, bool acknowledge) {
  std::vector<std::uint8_t> message;
  // A write the file refused is the transfer's answer, but the link stays in step: the sender is told to
  // stop, or the chunks already on their way are read through their end and dropped.
  HRESULT refused = 0;
  for (;;) {
    // The file is one transfer: its next chunk comes within a message's limit, as the rest of a message.
    if (const DWORD error = socket.ReadMsg(message, socket.MessageLimit())) return HResultFromWin32(error);
    std::span<const std::uint8_t> data;
    switch (ParseChunk(message, data)) {
      case ChunkKind::kEnd:
        return refused;
      case ChunkKind::kAbort:
        return refused ? refused : kOperationAborted;
      case ChunkKind::kMalformed:
        return HResultFromWin32(ERROR_INVALID_DATA);
      case ChunkKind::kData:
        break;
    }
    for (std::size_t done = 0; !refused && done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      refused = n < 0 ? FileError() : 0;
      // A write that took nothing and named no error still stored nothing.
      if (!refused) refused = HResultFromWin32(ERROR_WRITE_FAULT);
    }
    if (acknowledge) {
      std::uint8_t more[4];
      StoreU32(more, refused ? 0 : 1);
      if (const DWORD error = socket.SendMsg(more, 4, 0)) return HResultFromWin32(error);
      if (refused) return refused;
    }
  }
}

}  // namespace kes::agent

// File transfer over a connection: each chunk is one message {u32 LE count n, n bytes}; n = 0 ends the
// file, n = 0xFFFFFFFF means the sender gave up. A sender that waits for acknowledgements reads a 4-byte
// message after each chunk: non-zero asks for the next, 0 stops. Files are POSIX descriptors. Results
// are HRESULTs. Functions of the calling thread; the socket's rules apply.
#pragma once

#include <cstdint>
#include <span>

#include "agent/protocol/socket.h"

namespace kes::agent {

constexpr std::uint32_t kChunkAbort = 0xFFFFFFFFu;
constexpr HRESULT kNoConnection = static_cast<HRESULT>(0x800708CAu);
constexpr HRESULT kOperationAborted = static_cast<HRESULT>(0x800703E3u);

// What one received chunk message holds.
enum class ChunkKind { kData, kEnd, kAbort, kMalformed };
// kMalformed for fewer than 4 bytes or a count other than the bytes that follow (the abort aside).
ChunkKind ParseChunk(std::span<const std::uint8_t> message, std::span<const std::uint8_t>& data);

// fd -1 sends the count 0 alone. chunkSize counts the 4-byte count; at least 8, and no chunk carries the
// count whose bytes spell a compressed block's marker (0x002A0021), which its reader would take for a
// block. An acknowledgement that does not begin within the socket's message limit ends the transfer
// (ERROR_TIMEOUT); one that is not 4 bytes ends it with 0x8007000D.
HRESULT SendFileChunks(KesSocket2& socket, int fd, std::uint32_t chunkSize, bool waitForAcks);
// Writes each chunk to fd until the end: 0, 0x800703E3 when the sender gave up, 0x8007000D for a malformed
// chunk, the HRESULT of a failed write or receive; a chunk that does not begin within the socket's message
// limit ends the transfer (ERROR_TIMEOUT). With acknowledge, answers each data chunk with 1, or with 0
// after a failed write, which ends the transfer; without, a failed write is answered once the rest of the
// file's chunks are read, so that the next message on the link is the sender's next one.
HRESULT ReceiveFileChunks(KesSocket2& socket, int fd, bool acknowledge);

}  // namespace kes::agent

// Reads arbitrary bytes as a file-chunk message stream into a scratch descriptor: every chunk is taken,
// ended or refused, never written past its payload.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/protocol/filechunk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  std::span<const std::uint8_t> chunk;
  const ChunkKind kind = ParseChunk({data, size}, chunk);
  if (kind == ChunkKind::kData && (chunk.data() < data + 4 || chunk.data() + chunk.size() > data + size))
    std::abort();
  if (size > 60000) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (::write(pair[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(pair[1]);
  KesSocket2 socket;
  std::vector<std::uint8_t> record(632, 0);
  record[628] = record[629] = record[630] = record[631] = 0xFF;
  if (!socket.AdoptHandle(pair[0], record)) return 0;
  socket.SetMaxMessage(1u << 20);
  int sink[2];
  if (::pipe2(sink, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  ReceiveFileChunks(socket, sink[1], false);
  ::close(sink[0]);
  ::close(sink[1]);
  return 0;
}

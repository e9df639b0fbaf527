// Reads arbitrary bytes as the stream a helper channel's reader sees: pipe messages (length, frame text)
// read across any number of reads, each parsed as a frame, and a socket hand-over record ("ClientComSerString",
// the 632-byte record) taken over as the helper program does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/protocol/ipc.h"
#include "agent/protocol/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  if (size > 60000) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size && ::write(pair[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(pair[1]);
  std::vector<std::uint8_t> text;
  int passed = -1;
  while (ReadPipeMessage(pair[0], text, &passed) == 0) {
    if (text.empty() || text.size() > kMaxPipeMessage || passed >= 0) std::abort();
    KesCSFrame_Base frame;
    if (!ParsePipeFrame(text, frame)) continue;
    const std::size_t recordSize = frame.GetDataBinaryByName(u"ClientComSerString", nullptr, 0);
    if (recordSize == 0 || recordSize > 4096) continue;
    std::vector<std::uint8_t> record(recordSize);
    frame.GetDataBinaryByName(u"ClientComSerString", record.data(), record.size());
    int other[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other) != 0) continue;
    ::close(other[1]);
    KesSocket2 socket;
    if (!socket.AdoptHandle(other[0], record)) ::close(other[0]);
  }
  ::close(pair[0]);
  return 0;
}

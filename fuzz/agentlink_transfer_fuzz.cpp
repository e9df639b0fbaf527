// Arbitrary bytes as what an agent sends for a download (command 96) through the agent link's chunk
// reader: the file gets no more bytes than came or than it may take, and a stream that was not read to a
// clean end says so.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/socket_stream.h"
#include "outside/kesbase/objects/agentlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::agent::KesSocket2 socket;
  if (!kes::fuzzing::AdoptStream(data, size, socket)) return 0;
  const int file = ::memfd_create("download", MFD_CLOEXEC);
  if (file < 0) return 0;
  bool inStep = true;
  // Half of what comes at most: a stream that brings more is cut off there.
  const std::size_t most = size / 2;
  const HRESULT hr = kescomputer::ReceiveTransferChunks(socket, file, most, nullptr, inStep);
  // Nothing fails on this side: a failure is the stream's, and leaves the connection untrusted.
  if ((hr >= 0) != inStep) std::abort();
  struct stat st {};
  if (::fstat(file, &st) != 0 || static_cast<std::size_t>(st.st_size) > most) std::abort();
  ::close(file);
  return 0;
}

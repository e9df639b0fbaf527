// Reads arbitrary bytes as the stand-in central server reads a request (the length, the payload, the
// block decoder, the frame and its items) and answers it: at most one reply per connection.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/socket_stream.h"
#include "outside/centralserver/centralserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The peer of the adopted stream is closed: a reply must fail, not end the process.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  auto socket = std::make_unique<kes::agent::KesSocket2>();
  if (!kes::fuzzing::AdoptStream(data, size, *socket)) return 0;
  kes::centralserver::CentralServer server;
  server.SetText(u"7|1|600|1|10=1|0|");
  server.SetFeatureOff(size % 2 == 1);
  server.ServeConnection(std::move(socket));
  if (server.Answered() > 1) std::abort();
  return 0;
}

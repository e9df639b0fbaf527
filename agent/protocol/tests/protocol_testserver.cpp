// The agent protocol's server half with the echo dispatcher, as a process for loopback tests:
//   protocol_testserver [--port N] [--no-aes] [--hide-negotiate] [--header-ms N] [--step-ms N] [--total-ms N]
// serves KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT, prints "listening PORT" and runs until its input closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "echo_server.h"
#include "transport/sspi.h"

int main(int argc, char** argv) {
  kes::agent::HandshakeLimits limits;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue)
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    else if (arg == "--no-aes")
      CryptorTesting::ForceAesFailure(true);
    else if (arg == "--hide-negotiate")
      NetworkCom::Sspi::SspiTesting::HidePackage(u"Negotiate", true);
    else if (arg == "--header-ms" && hasValue)
      limits.headerMs = std::atoi(argv[++i]);
    else if (arg == "--step-ms" && hasValue)
      limits.stepMs = std::atoi(argv[++i]);
    else if (arg == "--total-ms" && hasValue)
      limits.totalMs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "protocol_testserver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  kes::agent::testing::EchoServer server(limits);
  if (!server.Start(port)) {
    std::fprintf(stderr, "protocol_testserver: cannot listen on port %u\n", unsigned(port));
    return 1;
  }
  std::printf("listening %u\n", unsigned(server.Port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}

// The agent's command line: "/standalone" anywhere runs it without the service control manager, and
// "/port:N" sets the listening port of that run. Matched without case. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kes::agent::host {

struct AgentOptions {
  int standAlone = 0;
  int port = -1;  // -1: absent, empty, or no port (1 to 65535)
  // "/port:" followed by what is no port: no number, a sign, digits run into other text, or beyond 65535.
  // The start refuses it rather than listen on another port than the one asked for.
  bool badPort = false;
};

// The command line as one text (the arguments joined by blanks). A null text leaves the defaults.
void ParseAgentCommandLine(const char16_t* commandLine, AgentOptions& options);
// argv[1..] joined by single blanks, as UTF-16.
std::u16string JoinArguments(int argc, const char* const* argv);

}  // namespace kes::agent::host

// Test support for consoles through a running agent: request 101, the relay on the client's connection,
// and waiting on a condition with a generous limit (the machine is shared).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agent/protocol/client.h"
#include "agent/protocol/consolerelay.h"
#include "platform/text/utf.h"

namespace kes::agent::sessions::testing {

inline KesCSFrame ConsoleRequest(std::int32_t authMode = 0, std::u16string account = {}, std::u16string password = {},
                          std::int32_t session = -1) {
  KesCSFrame frame;
  frame.ID = 101;
  frame.session = session;
  frame.AddDataUInt(static_cast<std::uint32_t>(authMode), u"authMode");
  frame.AddDataString(std::u16string_view(account), u"account");
  frame.AddDataString(std::u16string_view(password), u"pwd");
  return frame;
}

inline RelayStream StreamOf(AgentClient& client) {
  return {[&client](void* data, std::uint32_t size) { return client.ReadBytes(data, size); },
          [&client](const void* data, std::uint32_t size) { return client.SendBytes(data, size); }};
}

// Reads relay messages into the texts until the condition holds: false when the connection ends first.
struct ConsoleClient {
  explicit ConsoleClient(RelayStream s) : stream(std::move(s)) {}
  RelayStream stream;
  std::string out, err;
  int endValue = -1;
  bool ReadUntil(const std::function<bool()>& done) {
    const RelayReader reader(RelayDirection::kToClient);
    while (!done()) {
      RelayMessage message;
      if (reader.Read(stream, message) != RelayRead::kMessage) return false;
      if (message.type == kRelayStdOutput) out += kes::text::toUtf8(message.text);
      if (message.type == kRelayStdError) err += kes::text::toUtf8(message.text);
      if (message.type == kRelayClose) endValue = static_cast<int>(message.value);
    }
    return true;
  }
  bool ReadOutput(const std::string& needle) {
    return ReadUntil([&] { return out.find(needle) != std::string::npos; });
  }
};

inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kes::agent::sessions::testing

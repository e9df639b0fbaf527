// Test support: loopback connectors and a listening transport on a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "agent/protocol/socket.h"
#include "core/textutil.h"

namespace kes::agent::testing {

inline NetworkCom::ONetConnector Target(std::uint16_t port, const char16_t* host = u"127.0.0.1") {
  NetworkCom::ONetConnector connector;
  connector.SetAddress(host);
  connector.SetInt32("napn", port);
  return connector;
}

// A transport listening on IPv4 with a port the system chose.
struct Listener {
  KesSocket2 socket;
  std::uint16_t port = 0;
  Listener() {
    NetworkCom::ONetConnector connector;
    connector.SetBindChoice(2);
    connector.SetListenPort(0);
    EXPECT_EQ(socket.Listen(connector), 0);
    port = socket.LocalPort();
  }
};

// The server's side of a test, run on a thread of its own while the test plays the client. A test that
// leaves before its client came (a failed connect, an early ASSERT) wakes the accept that waits for it, and
// so does get() past its hang guard: the test fails, it does not hang on the thread.
template <class T>
class ServerThread {
 public:
  // `wake` ends the wait for a client that will not come: it shuts the listening socket down.
  template <class Body>
  ServerThread(std::function<void()> wake, Body body)
      : wake_(std::move(wake)), result_(std::async(std::launch::async, std::move(body))) {}
  template <class Body>
  ServerThread(Listener& listener, Body body)
      : ServerThread([&listener] { listener.socket.Shutdown(); }, std::move(body)) {}
  ~ServerThread() {
    if (!result_.valid()) return;
    wake_();
    result_.wait();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  T get() {
    // A hang guard: an accept whose client connected ends within milliseconds, a second or two under the
    // sanitizers on a loaded machine.
    if (result_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) wake_();
    return result_.get();
  }

 private:
  std::function<void()> wake_;
  std::future<T> result_;
};
template <class Body>
ServerThread(std::function<void()>, Body) -> ServerThread<std::invoke_result_t<Body>>;
template <class Body>
ServerThread(Listener&, Body) -> ServerThread<std::invoke_result_t<Body>>;

// A client that exchanges no header, for speaking raw bytes to a server.
inline std::unique_ptr<KesSocket2> RawClient(std::uint16_t port) {
  auto client = std::make_unique<KesSocket2>(1);
  EXPECT_TRUE(client->Connect(Target(port), 0, -1).IsSuccess());
  return client;
}

inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace kes::agent::testing

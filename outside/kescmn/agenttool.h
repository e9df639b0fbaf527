// What the three agent tools share: the target a tool was started with, one authenticated agent
// connection made as the effective account of the alternate credentials, and the text of a failure.
// A tool holds one AgentToolLink; it is used by one thread at a time (Disconnect from any thread).
#pragma once

#include <QString>

#include <memory>

#include "agent/protocol/client.h"

namespace Kescmn {

// Where a tool works: the host, the port (0 or less: the agents' port) and the tool's second part.
struct AgentToolTarget {
  QString host;
  int port = -1;
  QString secondPart;
  int agentPort = 0;  // the options' agent port; 0 means 21158
};

// The message shown for a failed call: the system's text of the code and the code itself.
QString AgentErrorText(HRESULT code);

class AgentToolLink {
 public:
  explicit AgentToolLink(AgentToolTarget target) : target_(std::move(target)) {}
  ~AgentToolLink() { Disconnect(); }

  const AgentToolTarget& Target() const { return target_; }
  // Connects when not connected: 0 or the HRESULT of the failure. A computer the network's addresses
  // list is reached there (its port unless the target gives one); any other host at the target's port,
  // else the agents' port.
  HRESULT EnsureConnected();
  // One request and its answer; a transport failure drops the connection so the next call connects
  // again. HRESULT: 0, or the transport's error (the answer's own code stays in `answer`). A request that
  // carries a password is not sent on a link that is not secret: kLinkNotSecret.
  HRESULT Call(kes::agent::KesCSFrame& request, kes::agent::KesCSFrame& answer, bool carriesSecret = false);
  void Disconnect();
  bool IsConnected() const { return client_ && client_->IsConnected(); }
  // Whether the connection hides what it carries; a link that fell back to no encryption is only signed.
  bool Secret() const { return client_ && client_->Secret(); }
  // The connection itself, for the exchanges that follow a request (file chunks, the console relay).
  kes::agent::AgentClient* Client() { return client_.get(); }
  // Hands the connection over (the console takes it); the link is then disconnected.
  std::unique_ptr<kes::agent::AgentClient> Release() { return std::move(client_); }
  // Each wait for the agent's data; 60 s unless set.
  void SetTimeout(int ms) { timeoutMs_ = ms; }
  // What a failure of this link's calls means, in words: for the last failed connection its target and
  // account ("ACC-WS07: no address known: ...", "logon to ... failed as ...: no credentials ...", "the agent
  // of ACC-WS07 stopped answering" once it had answered, "NOSUCHPC is not a computer of the network"), for
  // a connection that broke off "the connection to the agent was lost", for a link that is not secret or
  // not the cipher asked for what was kept from it, else AgentErrorText.
  QString ErrorText(HRESULT code) const;

 private:
  AgentToolTarget target_;
  std::unique_ptr<kes::agent::AgentClient> client_;
  int timeoutMs_ = 60000;
  // The last failed connection: its code, where it went, and as whom.
  HRESULT connectError_ = 0;
  QString connectedTo_, account_;
  // Whether an agent ever answered this link: one that no longer does has stopped, whatever its
  // address line now says.
  bool answered_ = false;
  // The target names no computer of the network and no host a name service knows.
  bool unknown_ = false;
};

// A Win32 code as the agent's answers carry it: 0 stays 0, else 0x80070000 | code.
constexpr HRESULT HResultOf(DWORD code) {
  return code == 0 ? 0 : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

}  // namespace Kescmn

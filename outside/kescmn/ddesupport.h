// Kescmn's DDE stand-in: a program registers a service and answers connect, request and poke messages
// of other processes of the same user; a starting program finds the running instances of a service
// and hands them a command line. An instance is a local socket "<service>.<pid>" in the user's 0700
// folder under $XDG_RUNTIME_DIR (else a 0700 folder of the user's own under /tmp); a peer of another
// uid is refused (SO_PEERCRED). The server side answers from the event loop of the thread that
// registered; the client side is blocking and may be used from any thread.
#pragma once

#include <QString>

#include <memory>
#include <vector>

class QLocalServer;

struct DdeConversation {
  QString path;   // the instance's socket
  QString topic;
};

class CDDESupport {
 public:
  static constexpr int kRequestLimitMs = 2000;  // a peer gets this long to send its whole message

  CDDESupport();
  virtual ~CDDESupport();
  CDDESupport(const CDDESupport&) = delete;
  CDDESupport& operator=(const CDDESupport&) = delete;

  // Nothing to set up: the sockets come and go with the calls. True.
  bool ddeInitialize();

  // Starts answering as an instance of the service; false when the folder or the socket cannot be made.
  bool ddeRegisterSrv(const QString& service);
  void ddeUnregisterSrv();
  // The socket this process answers on, empty while not registered.
  QString ddeServerPath() const;

  // The running instances of the service other than this process; a socket whose process is gone, or
  // on which nobody listens, is removed.
  std::vector<DdeConversation> ddeQueryServiceInstances(const QString& service, const QString& topic);
  // Hands item and text over; the instance's number, or 0 when it does not answer within timeoutMs.
  int ddeRequestPoke(const DdeConversation& conversation, int item, const QString& text, int timeoutMs);
  // Asks for the item's text; empty when the instance does not answer within timeoutMs.
  QString ddeRequest(const DdeConversation& conversation, int item, const QString& text, int timeoutMs);
  void ddeDisconnectServers(std::vector<DdeConversation>& conversations);

  // The folder of the instances' sockets, made 0700 when missing; empty when no safe folder exists.
  static QString InstanceFolder();
  // Whether the peer of a connected local socket runs as this process's user.
  static bool PeerIsSameUser(int fd);

 protected:
  // The handler slots, in their order: a connection to a topic, a disconnection, a request, a poke.
  virtual int OnDdeConnect(const QString& topic);
  virtual int OnDdeDisconnect(const QString& topic, const QString& item);
  virtual QString OnDdeRequest(const QString& topic, const QString& item, const QString& text);
  virtual int OnDdePoke(const QString& topic, const QString& item, const QString& text);

 private:
  std::unique_ptr<QLocalServer> server_;
};

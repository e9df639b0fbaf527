#include "outside/kescmn/ddesupport.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "outside/kescmn/ddemessage.h"

namespace {

// A folder of this user's alone: made 0700 when missing; an existing one must be a real folder owned
// by this user, and is closed to others when it was not.
bool privateFolder(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

bool fillAddress(const QString& path, sockaddr_un& address) {
  const QByteArray bytes = QFile::encodeName(path);
  if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.constData(), bytes.size());
  return true;
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One exchange with an instance: connect, send, read the answer, all within the time.
bool exchange(const QString& path, const DdeMessage& message, int timeoutMs, DdeAnswer& answer) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  if (!CDDESupport::PeerIsSameUser(fd)) return false;
  const QByteArray out = EncodeDdeMessage(message);
  for (qsizetype sent = 0; sent < out.size();) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
    const ssize_t n = ::send(fd, out.constData() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += n;
  }
  QByteArray in;
  for (;;) {
    qsizetype consumed = 0;
    switch (DecodeDdeAnswer(in, answer, consumed)) {
      case DdeDecode::Complete:
        return true;
      case DdeDecode::Malformed:
        return false;
      case DdeDecode::NeedMore:
        break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) in.append(chunk, n);
  }
}

// Whether anybody listens on the socket (a refused connection means nobody does).
bool listening(const QString& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  ::close(fd);
  return !refused;
}

}  // namespace

CDDESupport::CDDESupport() = default;

CDDESupport::~CDDESupport() { ddeUnregisterSrv(); }

bool CDDESupport::ddeInitialize() { return true; }

QString CDDESupport::InstanceFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/')) {
    const QByteArray path = runtime + "/kestrava-dde";
    if (privateFolder(path)) return QFile::decodeName(path);
  }
  const QByteArray fallback = "/tmp/kestrava-dde-" + QByteArray::number(::geteuid());
  return privateFolder(fallback) ? QFile::decodeName(fallback) : QString();
}

bool CDDESupport::PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool CDDESupport::ddeRegisterSrv(const QString& service) {
  ddeUnregisterSrv();
  const QString folder = InstanceFolder();
  if (folder.isEmpty() || service.isEmpty() || service.contains(u'/')) return false;
  const QString path = QDir(folder).filePath(service + u'.' + QString::number(::getpid()));
  QLocalServer::removeServer(path);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) return false;
  QLocalServer* raw = server.get();
  QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] {
    while (QLocalSocket* socket = raw->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!PeerIsSameUser(static_cast<int>(socket->socketDescriptor()))) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      auto* limit = new QTimer(socket);
      limit->setSingleShot(true);
      QObject::connect(limit, &QTimer::timeout, socket, [socket] { socket->abort(); });
      limit->start(kRequestLimitMs);
      auto* buffer = new QByteArray;
      QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, limit] {
        buffer->append(socket->readAll());
        DdeMessage message;
        qsizetype consumed = 0;
        const DdeDecode state = DecodeDdeMessage(*buffer, message, consumed);
        if (state == DdeDecode::NeedMore) return;
        limit->stop();
        DdeAnswer answer;
        if (state == DdeDecode::Complete) {
          switch (message.operation) {
            case DdeOperation::Connect:
              answer.number = OnDdeConnect(message.topic);
              break;
            case DdeOperation::Request:
              answer.isText = true;
              answer.text = OnDdeRequest(message.topic, message.item, message.text);
              break;
            case DdeOperation::Poke:
              answer.number = OnDdePoke(message.topic, message.item, message.text);
              break;
          }
        }
        buffer->clear();
        socket->write(EncodeDdeAnswer(answer));
        socket->disconnectFromServer();
      });
    }
  });
  server_ = std::move(server);
  return true;
}

void CDDESupport::ddeUnregisterSrv() {
  if (!server_) return;
  server_->close();
  server_.reset();
}

QString CDDESupport::ddeServerPath() const { return server_ ? server_->fullServerName() : QString(); }

std::vector<DdeConversation> CDDESupport::ddeQueryServiceInstances(const QString& service, const QString& topic) {
  std::vector<DdeConversation> out;
  const QString folder = InstanceFolder();
  if (folder.isEmpty()) return out;
  const QString prefix = service + u'.';
  for (const QString& name : QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    if (!name.startsWith(prefix)) continue;
    bool ok = false;
    const qint64 pid = QStringView(name).mid(prefix.size()).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > 0x7fffffff || pid == ::getpid()) continue;
    const QString path = QDir(folder).filePath(name);
    const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (gone || !listening(path)) {
      QFile::remove(path);
      continue;
    }
    out.push_back({path, topic});
  }
  return out;
}

int CDDESupport::ddeRequestPoke(const DdeConversation& conversation, int item, const QString& text, int timeoutMs) {
  DdeAnswer answer;
  if (!exchange(conversation.path, {DdeOperation::Poke, conversation.topic, QString::number(item), text}, timeoutMs,
                answer) ||
      answer.isText)
    return 0;
  return answer.number;
}

QString CDDESupport::ddeRequest(const DdeConversation& conversation, int item, const QString& text, int timeoutMs) {
  DdeAnswer answer;
  if (!exchange(conversation.path, {DdeOperation::Request, conversation.topic, QString::number(item), text},
                timeoutMs, answer) ||
      !answer.isText)
    return QString();
  return answer.text;
}

void CDDESupport::ddeDisconnectServers(std::vector<DdeConversation>& conversations) { conversations.clear(); }

int CDDESupport::OnDdeConnect(const QString&) { return 1; }
int CDDESupport::OnDdeDisconnect(const QString&, const QString&) { return 0; }
QString CDDESupport::OnDdeRequest(const QString&, const QString&, const QString&) { return QString(); }
int CDDESupport::OnDdePoke(const QString&, const QString&, const QString&) { return 0; }

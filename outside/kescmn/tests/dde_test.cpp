#include "outside/kescmn/ddesupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "outside/kescmn/ddemessage.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/testing/temp_root.h"

namespace {

constexpr char kService[] = "kestrava.tools.v8";

class Server : public CDDESupport {
 public:
  int pokes = 0;

 protected:
  int OnDdePoke(const QString& topic, const QString& item, const QString& text) override {
    ++pokes;
    return topic == "toolsControl" && item == "104" && text == "/ipscn" ? 1 : 0;
  }
  QString OnDdeRequest(const QString&, const QString&, const QString& text) override {
    return text == "/ipscn" ? QStringLiteral("1") : QString();
  }
};

// Runs the event loop until the work, on a thread of its own, is done.
template <typename T>
T whileServing(std::function<T()> work) {
  T result{};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  t.join();
  return result;
}

// A raw listening socket at the path; -1 on failure.
int listenAt(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  std::memcpy(a.sun_path, bytes.constData(), bytes.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kes::testing::testApplication();
    ASSERT_FALSE(dir_.path().empty());
    runtime_.emplace("XDG_RUNTIME_DIR", dir_.path().string());
  }
  QString Folder() const { return QDir(QString::fromStdString(dir_.path().string())).filePath("kestrava-dde"); }

  kes::testing::TempFolder dir_{"kdde"};
  std::optional<kes::testing::ScopedEnv> runtime_;
};

TEST_F(DdeTest, AServerAnswersPokesAndRequestsOfItsOwnUser) {
  Server server;
  ASSERT_TRUE(server.ddeRegisterSrv(kService));
  const QString path = server.ddeServerPath();
  EXPECT_EQ(path, QDir(Folder()).filePath(QStringLiteral("%1.%2").arg(kService).arg(::getpid())));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(Folder()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  const DdeConversation conversation{path, "toolsControl"};
  EXPECT_EQ(whileServing<int>([&] { return server.ddeRequestPoke(conversation, 104, "/ipscn", 750); }), 1);
  EXPECT_EQ(whileServing<int>([&] { return server.ddeRequestPoke(conversation, 104, "/taskman srv01", 750); }), 0);
  EXPECT_EQ(whileServing<QString>([&] { return server.ddeRequest(conversation, 104, "/ipscn", 750); }), "1");
  EXPECT_EQ(server.pokes, 2);
  // A process does not find itself.
  EXPECT_TRUE(server.ddeQueryServiceInstances(kService, "toolsControl").empty());
  server.ddeUnregisterSrv();
  EXPECT_FALSE(QFile::exists(path));
}

TEST_F(DdeTest, AMalformedMessageGetsZeroAndServingGoesOn) {
  Server server;
  ASSERT_TRUE(server.ddeRegisterSrv(kService));
  const QByteArray path = QFile::encodeName(server.ddeServerPath());
  const QByteArray answer = whileServing<QByteArray>([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.constData(), path.size());
    QByteArray in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char bad[] = {5, 0, 0, 0, 9, 0, 0, 0, 0};
      (void)::send(fd, bad, sizeof bad, MSG_NOSIGNAL);
      char buffer[64];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) in.append(buffer, n);
    }
    ::close(fd);
    return in;
  });
  DdeAnswer decoded;
  qsizetype consumed = 0;
  ASSERT_EQ(DecodeDdeAnswer(answer, decoded, consumed), DdeDecode::Complete);
  EXPECT_FALSE(decoded.isText);
  EXPECT_EQ(decoded.number, 0);
  EXPECT_EQ(server.pokes, 0);
  const DdeConversation conversation{server.ddeServerPath(), "toolsControl"};
  EXPECT_EQ(whileServing<int>([&] { return server.ddeRequestPoke(conversation, 104, "/ipscn", 750); }), 1);
}

TEST_F(DdeTest, InstancesAreListedAndStaleSocketsRemoved) {
  CDDESupport client;
  ASSERT_FALSE(CDDESupport::InstanceFolder().isEmpty());
  // A live process (pid 1) listening, one listing nobody listens for, and a process that is gone.
  const QString live = QDir(Folder()).filePath(QStringLiteral("%1.1").arg(kService));
  const int fd = listenAt(live);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const QString gone = QDir(Folder()).filePath(QStringLiteral("%1.%2").arg(kService).arg(child));
  ::close(listenAt(gone));
  const QString deaf = QDir(Folder()).filePath(QStringLiteral("%1.%2").arg(kService).arg(::getppid()));
  ::close(listenAt(deaf));
  QFile other(QDir(Folder()).filePath("another.service.5"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();

  const std::vector<DdeConversation> found = client.ddeQueryServiceInstances(kService, "toolsControl");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, live);
  EXPECT_EQ(found[0].topic, "toolsControl");
  EXPECT_FALSE(QFile::exists(gone));
  EXPECT_FALSE(QFile::exists(deaf));
  EXPECT_TRUE(QFile::exists(other.fileName()));

  // That instance never answers: the poke costs its time-out and gives 0.
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(client.ddeRequestPoke(found[0], 104, "/taskman srv01", 750), 0);
  EXPECT_GE(clock.elapsed(), 700);
  EXPECT_LT(clock.elapsed(), 7500) << "a hang guard, ten times the time-out";
  ::close(fd);
}

TEST_F(DdeTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server server;
  ASSERT_TRUE(server.ddeRegisterSrv(kService));
  // Open folder and socket to everybody, so only the peer check stands between.
  const QByteArray path = QFile::encodeName(server.ddeServerPath());
  ASSERT_EQ(::chmod(QFile::encodeName(Folder()).constData(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.constData(), 0777), 0);
  const QByteArray message = EncodeDdeMessage({DdeOperation::Poke, "toolsControl", "104", "/ipscn"});
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.constData(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)::send(fd, message.constData(), message.size(), MSG_NOSIGNAL);
    char buffer[64];
    ::_exit(::recv(fd, buffer, sizeof buffer, 0) > 0 ? 1 : 0);
  }
  int status = -1;
  while (::waitpid(child, &status, WNOHANG) == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: no other user, 3: no connection";
  EXPECT_EQ(server.pokes, 0);
}

}  // namespace

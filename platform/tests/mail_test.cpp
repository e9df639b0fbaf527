// The SMTP exchange against the loopback sink: what reaches the server, authentication when asked, and
// each way an exchange fails (nobody listening, a silent server, a refusal, an overlong greeting, a
// cancel, bad arguments), each classified.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/mail/smtp.h"
#include "platform/tests/smtp_sink.h"

using kes::mail::MailError;
using kes::mail::SendMail;
using kes::mail::SmtpServer;
using kes::testing::SmtpSink;

namespace {

SmtpServer At(int port) {
  SmtpServer server;
  server.host = "127.0.0.1";
  server.port = port;
  server.connectLimitMs = 2000;
  server.overallLimitMs = 30000;
  return server;
}

const std::string kMessage = "Subject: hello\r\n\r\nline one\r\n.starts with a dot\r\n";

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace

TEST(MailTest, DeliversTheMessageToEveryRecipient) {
  SmtpSink sink;
  SmtpServer server = At(sink.port());
  const auto result = SendMail(server, "from@kestrava.test", {"a@kestrava.test", "b@kestrava.test"}, kMessage);
  ASSERT_TRUE(result) << result.reply;
  EXPECT_TRUE(result.greeted);
  const std::string sent = sink.Received();
  EXPECT_NE(sent.find("MAIL FROM:<from@kestrava.test>"), std::string::npos);
  EXPECT_NE(sent.find("RCPT TO:<a@kestrava.test>"), std::string::npos);
  EXPECT_NE(sent.find("RCPT TO:<b@kestrava.test>"), std::string::npos);
  EXPECT_NE(sent.find("\r\nline one\r\n..starts with a dot\r\n"), std::string::npos);  // dot-stuffed
  EXPECT_EQ(sent.find("AUTH"), std::string::npos);
}

TEST(MailTest, AuthenticatesOnlyWhenAsked) {
  SmtpSink sink;
  SmtpServer server = At(sink.port());
  server.authenticate = true;
  server.account = "mailer";
  server.password = "Mail#1";
  server.allowClearAuth = true;
  ASSERT_TRUE(SendMail(server, "from@kestrava.test", {"a@kestrava.test"}, kMessage));
  EXPECT_NE(sink.Received().find("AUTH "), std::string::npos);
}

// STARTTLS is asked for wherever the server offers it; without TLS the password goes in clear only when
// that is allowed, and otherwise nothing is sent at all.
TEST(MailTest, ThePasswordGoesInClearOnlyWhenAllowed) {
  struct Case {
    SmtpSink::Mode mode;
    bool authenticate, allowClear;
    bool sent, startTls;
  } cases[] = {
      {SmtpSink::Mode::Normal, true, false, false, false},  {SmtpSink::Mode::OffersTls, true, false, false, true},
      {SmtpSink::Mode::Normal, true, true, true, false},    {SmtpSink::Mode::OffersTls, true, true, true, true},
      {SmtpSink::Mode::OffersTls, false, false, true, true},
  };
  for (const Case& c : cases) {
    SmtpSink sink(c.mode);
    SmtpServer server = At(sink.port());
    server.authenticate = c.authenticate;
    server.account = "mailer";
    server.password = "Mail#1";
    server.allowClearAuth = c.allowClear;
    const auto result = SendMail(server, "from@kestrava.test", {"a@kestrava.test"}, kMessage);
    const std::string what = std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.authenticate) + " " +
                             std::to_string(c.allowClear);
    EXPECT_EQ(static_cast<bool>(result), c.sent) << what << " " << result.reply;
    if (!c.sent) {
      EXPECT_EQ(result.error, MailError::LoginDenied) << what;
    }
    const std::string conversation = sink.Received();
    EXPECT_EQ(conversation.find("STARTTLS") != std::string::npos, c.startTls) << what;
    EXPECT_EQ(conversation.find("AUTH ") != std::string::npos, c.sent && c.authenticate) << what;
    EXPECT_EQ(conversation.find("MAIL FROM") != std::string::npos, c.sent) << what;
  }
}

TEST(MailTest, ClassifiesEachFailure) {
  struct Case {
    const char* name;
    SmtpSink::Mode mode;
    MailError error;
    bool greeted;
  };
  const Case cases[] = {
      {"silent server", SmtpSink::Mode::Silent, MailError::ConnectFailed, false},
      {"refusal", SmtpSink::Mode::Refuse, MailError::Refused, true},
      {"overlong greeting", SmtpSink::Mode::LongGreeting, MailError::Refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink(c.mode);
    const long before = ResidentKb();
    const auto result = SendMail(At(sink.port()), "from@kestrava.test", {"a@kestrava.test"}, kMessage);
    EXPECT_EQ(result.error, c.error) << result.reply.substr(0, 80);
    EXPECT_EQ(result.greeted, c.greeted);
    EXPECT_LE(result.reply.size(), kes::mail::kMaxReplyLine);
    EXPECT_LT(ResidentKb() - before, 16 * 1024);
  }
  SmtpServer nobody = At(1);
  EXPECT_EQ(SendMail(nobody, "from@kestrava.test", {"a@kestrava.test"}, kMessage).error, MailError::ConnectFailed);
}

TEST(MailTest, EndsOnCancelAndRefusesBadArguments) {
  SmtpSink sink(SmtpSink::Mode::Silent);
  SmtpServer server = At(sink.port());
  server.connectLimitMs = 60000;
  std::atomic<bool> cancel{true};
  EXPECT_EQ(SendMail(server, "from@kestrava.test", {"a@kestrava.test"}, kMessage, &cancel).error,
            MailError::Cancelled);

  const SmtpServer ok = At(sink.port());
  EXPECT_EQ(SendMail(ok, "", {"a@kestrava.test"}, kMessage).error, MailError::BadArgument);
  EXPECT_EQ(SendMail(ok, "from@kestrava.test", {}, kMessage).error, MailError::BadArgument);
  EXPECT_EQ(SendMail(ok, "from@kestrava.test", {"a@x\r\nRCPT TO:<b@x>"}, kMessage).error, MailError::BadArgument);
  SmtpServer noHost = ok;
  noHost.host.clear();
  EXPECT_EQ(SendMail(noHost, "from@kestrava.test", {"a@kestrava.test"}, kMessage).error, MailError::BadArgument);
  SmtpServer noPort = ok;
  noPort.port = 0;
  EXPECT_EQ(SendMail(noPort, "from@kestrava.test", {"a@kestrava.test"}, kMessage).error, MailError::BadArgument);
}

TEST(MailTest, EncodesHeaderTextOutsideAscii) {
  EXPECT_EQ(kes::mail::EncodeHeaderText("plain"), "plain");
  EXPECT_EQ(kes::mail::EncodeHeaderText("J\xC3\xBCrgen"), "=?UTF-8?B?SsO8cmdlbg==?=");
}

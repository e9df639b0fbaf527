// The post-session alerts: the placeholders and their order, the recipients list, the body's line
// lengths, the error texts; the mail as the loopback sink receives it (headers, default subject, the
// stealth note, no header smuggled in through a client's text), each failure as one trace line; the
// central log line on a share of another computer of the fixture network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/sessions/alerts.h"
#include "agent/sessions/tests/audit_reports.h"
#include "core/trace.h"
#include "platform/fs/winpath.h"
#include "platform/testing/network_root.h"
#include "platform/tests/smtp_sink.h"
#include "platform/text/utf.h"

using namespace kes::agent::sessions;
using Services::KCoS::Operator::ORCEvent;
using kes::testing::SmtpSink;
using namespace std::string_literals;

namespace {

constexpr std::uint64_t kStart = 1357567200;  // 2013-01-07 15:00 in Berlin

ORCEvent Ended(bool stealth = false, const char16_t* extra = u"") {
  return kes::testing::MakeReport({.qualifier = extra, .start = kStart, .stealth = stealth});
}

const AlertContext kContext{u"PC01", kStart + 3600};

// The trace log's lines, every other file written as usual.
class TraceCapture {
 public:
  TraceCapture() {
    defaults_ = SetTraceHooks({});
    TraceHooks mine = defaults_;
    mine.append = [this](const std::u16string& path, std::string_view bytes) -> DWORD {
      if (path.find(u"KesLog_") == std::u16string::npos) return defaults_.append(path, bytes);
      const std::lock_guard lock(mu_);
      lines_.emplace_back(bytes);
      return 0;
    };
    SetTraceHooks(mine);
  }
  ~TraceCapture() { SetTraceHooks(defaults_); }
  std::string All() {
    const std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  std::size_t Count() {
    const std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  TraceHooks defaults_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

AlertSettings MailTo(int port) {
  AlertSettings settings;
  settings.email = true;
  settings.server = u"127.0.0.1";
  settings.port = port;
  settings.recipients = u"it@kestrava.test; 'boss@kestrava.test',";
  settings.sender = u"audit@kestrava.test";
  return settings;
}

// The header block of a conversation's message.
std::string Headers(const std::string& conversation) {
  const std::size_t data = conversation.find("DATA\r\n");
  const std::size_t end = conversation.find("\r\n\r\n", data);
  return data == std::string::npos || end == std::string::npos ? std::string() : conversation.substr(data + 6, end - data - 6);
}

std::string Body(const std::string& conversation) {
  const std::size_t data = conversation.find("DATA\r\n");
  const std::size_t start = conversation.find("\r\n\r\n", data);
  const std::size_t end = conversation.find("\r\n.\r\n", start);
  return conversation.substr(start + 4, end - start - 4 + 2);
}

}  // namespace

TEST(AlertTextTest, FillsEveryPlaceholder) {
  struct Case {
    const char16_t* name;
    ORCEvent event;
    std::u16string text, expected;
  };
  const Case cases[] = {
      {u"date in English", Ended(), u"[*DATE*]", u"January 07, 2013"},
      {u"computer and users", Ended(), u"[*MACID*] [*USER*] [*R_USER*]", u"PC01 PC01\\pat KESTRAVA\\admin"},
      {u"administrator's computer", Ended(), u"[*R_MACID*]", u"WS01"},
      {u"with its qualifier", Ended(false, u"via gateway"), u"[*R_MACID*]", u"WS01 - via gateway"},
      {u"visible session", Ended(false), u"[*VFLAG*]", u"On"},
      {u"stealth session", Ended(true), u"[*VFLAG*]", u"Off"},
      {u"every occurrence, case kept", Ended(), u"[*MACID*]/[*MACID*]/[*macid*]", u"PC01/PC01/[*macid*]"},
      {u"start and end", Ended(), u"[*S_START*] - [*S_END*]", u"1/7/2013 3:00 PM - 1/7/2013 3:10 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.name));
    std::u16string text = c.text;
    ExpandAlertText(text, c.event, kContext);
    EXPECT_EQ(kes::text::toUtf8(text), kes::text::toUtf8(c.expected));
  }
}

TEST(AlertTextTest, ParsesRecipientLists) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {u"it@kestrava.test; 'boss@kestrava.test',", {u"it@kestrava.test", u"boss@kestrava.test"}},
      {u" \"a@x.test\" ,,; b@x.test", {u"a@x.test", u"b@x.test"}},
      {u"", {}},
      {u" ; , ' ", {}},
      // Addresses that could open a header or a command of their own are dropped.
      {u"x\r\nBcc: evil@x, ok@x.test", {u"ok@x.test"}},
      {u"<evil@x>; in>side@x", {}},
      // A quotation mark or backslash inside, which no address left here can carry, or a control.
      {u"a\"b@x.com, c\\d@x.test, ok@x.test", {u"ok@x.test"}},
      {u"nul\0@x.test, tab\tin@x.test, del\x7f@x.test, ls\u2028@x.test, ok@x.test"s, {u"ok@x.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.text));
    std::vector<std::u16string> list;
    EXPECT_EQ(ParseRecipientList(c.text, list), !c.expected.empty());
    EXPECT_EQ(list, c.expected);
  }
}

TEST(AlertTextTest, CutsLongBodyLines) {
  // Line breaks become CR LF; CRs of their own go.
  EXPECT_EQ(FormatBody(u"a\nb\r\nc\rd"), u"a\r\nb\r\ncd");
  // 1000 characters stay as they are, however long a line.
  const std::u16string thousand(1000, u'x');
  EXPECT_EQ(FormatBody(thousand), thousand);

  const std::u16string body = std::u16string(2500, u'x') + u"\nend";
  const std::u16string formatted = FormatBody(body);
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0;;) {
    const std::size_t eol = formatted.find(u"\r\n", at);
    lengths.push_back((eol == std::u16string::npos ? formatted.size() : eol) - at);
    if (eol == std::u16string::npos) break;
    at = eol + 2;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{998, 998, 504, 3}));
  EXPECT_FALSE(formatted.ends_with(u"\r\n"));
  // A line of exactly 998 before its own line end is not cut again.
  const std::u16string exact = FormatBody(std::u16string(998, u'y') + u"\n" + std::u16string(998, u'z') + u"\n");
  EXPECT_EQ(exact, std::u16string(998, u'y') + u"\r\n" + std::u16string(998, u'z') + u"\r\n");
}

TEST(AlertTextTest, BuildsHeadersThatKeepToOneLineEach) {
  EMAIL_MESSAGE message;
  message.senderName = u"Kestrava\0Automation"s;
  message.senderAddress = u"audit@kestrava.test";
  message.recipients = {u"a\"b@x.com", u"ok@x.test", u"x\r\nBcc: evil@x"};
  message.subject = u"s\0t\u2028u\u2029v\u0085w\x1bx"s;
  const std::string built = CEmailSender::BuildMessage(message);
  const std::string headers = built.substr(0, built.find("\r\n\r\n") + 2);
  EXPECT_NE(headers.find("\r\nFrom: \"Kestrava Automation\" <audit@kestrava.test>\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nTo: \"ok@x.test\" <ok@x.test>\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nSubject: s t u v w x\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Bcc"), std::string::npos) << headers;
}

TEST(AlertTextTest, NamesTheMailComponentsErrors) {
  EXPECT_EQ(GetErrorText(static_cast<HRESULT>(0x80040211u)), u"The message could not be sent to the SMTP server. ");
  EXPECT_EQ(GetErrorText(static_cast<HRESULT>(0x80040213u)), u"The transport failed to connect to the server. ");
  EXPECT_EQ(GetErrorText(static_cast<HRESULT>(0x80004005u)), u"Error 0x80004005");
  EXPECT_EQ(GetErrorText(static_cast<HRESULT>(0x8004021Du)), u"Error 0x8004021d");
  // Every code of the component's published ranges has a text of its own.
  std::vector<std::uint32_t> codes;
  for (std::uint32_t c = 0x80040202; c <= 0x8004021C; ++c) codes.push_back(c);
  codes.push_back(0x8004021E);
  for (std::uint32_t c = 0x80040220; c <= 0x80040224; ++c) codes.push_back(c);
  for (std::uint32_t c = 0x80040227; c <= 0x80040235; ++c) codes.push_back(c);
  codes.push_back(0x800CCE05);
  codes.push_back(0x800CCE1D);
  ASSERT_EQ(codes.size(), 50u);
  for (const std::uint32_t code : codes)
    EXPECT_FALSE(GetErrorText(static_cast<HRESULT>(code)).starts_with(u"Error 0x")) << std::hex << code;
}

class AlertMailTest : public kes::testing::NetworkRootTest {};

TEST_F(AlertMailTest, SendsTheAlertToEveryRecipient) {
  SmtpSink sink;
  TraceCapture trace;
  SendEmailNotification(Ended(true, u"via gateway"), MailTo(sink.port()), kContext);
  ASSERT_TRUE(sink.WaitFor(1));
  const std::string sent = sink.Conversations()[0];
  EXPECT_NE(sent.find("MAIL FROM:<audit@kestrava.test>"), std::string::npos);
  EXPECT_NE(sent.find("RCPT TO:<it@kestrava.test>"), std::string::npos);
  EXPECT_NE(sent.find("RCPT TO:<boss@kestrava.test>"), std::string::npos);
  EXPECT_EQ(sent.find("AUTH"), std::string::npos);
  const std::string headers = Headers(sent);
  EXPECT_NE(headers.find("\r\nTo: \"it@kestrava.test\" <it@kestrava.test>,\"boss@kestrava.test\" <boss@kestrava.test>\r\n"),
            std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nFrom: \"Kestrava Automation\" <audit@kestrava.test>\r\n"), std::string::npos);
  EXPECT_NE(headers.find("\r\nSubject: Kestrava Remote Control Alert - Target: PC01 - from: KESTRAVA\\admin on WS01 - "
                         "via gateway - Date: January 07, 2013\r\n"),
            std::string::npos) << headers;
  const std::string body = Body(sent);
  EXPECT_TRUE(body.starts_with("This is a Kestrava Remote Control Notification Alert.\r\nDate: January 07, 2013\r\n"));
  EXPECT_NE(body.find("started on: 1/7/2013 3:00 PM and ended on: 1/7/2013 3:10 PM."), std::string::npos);
  EXPECT_TRUE(body.ends_with("\r\n\r\n\r\nNote: 'NO Visual Notification' was turned on for this remote control "
                             "session.\r\n"));
  EXPECT_EQ(trace.Count(), 0u) << trace.All();
}

TEST_F(AlertMailTest, AuthenticatesWithAnAccountAndFallsBackToTheDefaultSender) {
  SmtpSink sink;
  AlertSettings settings = MailTo(sink.port());
  settings.account = u"mailer";
  settings.password = u"Mail#1";
  settings.allowClearAuth = true;  // the sink offers no TLS
  settings.sender = u"spoof@x>\r\nBcc: evil@x";
  settings.subject = u"[*R_USER*] on [*MACID*]";
  ORCEvent event = Ended();
  event.SetadminUser(u"x\r\nBcc: evil@x");
  SendEmailNotification(event, settings, kContext);
  ASSERT_TRUE(sink.WaitFor(1));
  const std::string sent = sink.Conversations()[0];
  EXPECT_NE(sent.find("AUTH "), std::string::npos);
  EXPECT_NE(sent.find("MAIL FROM:<no-reply@kestrava.invalid>"), std::string::npos);
  const std::string headers = Headers(sent);
  EXPECT_NE(headers.find("\r\nSubject: x  Bcc: evil@x on PC01\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(sent.find("evil@x>"), std::string::npos);
}

TEST_F(AlertMailTest, MapsTheExchangesFailuresOntoTheMailComponentsCodes) {
  struct Case {
    const char* name;
    SmtpSink::Mode mode;
    HRESULT expected;
    const char16_t* text;
  };
  const Case cases[] = {
      {"delivered", SmtpSink::Mode::Normal, S_OK, u""},
      {"silent", SmtpSink::Mode::Silent, kMailConnectFailed,
       u"Send Email failed - The transport failed to connect to the server. "},
      {"refused", SmtpSink::Mode::Refuse, kMailSendFailedHr,
       u"Send Email failed - The message could not be sent to the SMTP server. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink(c.mode);
    SMTP_SERVER_SETTINGS server;
    server.server = u"127.0.0.1";
    server.port = sink.port();
    EMAIL_MESSAGE message{kAlertSenderName, u"audit@kestrava.test", {u"it@kestrava.test"}, u"s", u"b"};
    std::u16string error;
    EXPECT_EQ(CEmailSender(server).Send(message, error), c.expected);
    EXPECT_EQ(error, c.text);
  }
}

TEST_F(AlertMailTest, CutsALongBodyLineAtTheSink) {
  SmtpSink sink;
  ORCEvent event = Ended();
  // The administrator's name fills the body's fourth line to 2,500 characters.
  const std::string prefix = "The remote control session was initiated under the user account: ";
  const std::string suffix = " from machine WS01.";
  event.SetadminUser(std::u16string(2500 - prefix.size() - suffix.size(), u'a'));
  AlertSettings settings = MailTo(sink.port());
  settings.subject = u"long";
  SendEmailNotification(event, settings, kContext);
  ASSERT_TRUE(sink.WaitFor(1));
  const std::string body = Body(sink.Conversations()[0]);
  std::vector<std::size_t> lengths;
  for (std::size_t at = body.find(prefix); at < body.size();) {
    const std::size_t eol = body.find("\r\n", at);
    lengths.push_back(eol - at);
    at = eol + 2;
    if (lengths.size() == 3) break;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{998, 998, 504}));
}

TEST_F(AlertMailTest, WritesEachFailureToTheTraceLog) {
  struct Case {
    const char* name;
    SmtpSink::Mode mode;
    std::function<void(AlertSettings&)> change;
    std::string expected;
    bool reachesSink;
  };
  const std::string sendFailed = "Failed to send email notification to 'it@kestrava.test; 'boss@kestrava.test','. "
                                 "Check notification settings.\n\nSubject: 'Kestrava Remote Control Alert";
  const Case cases[] = {
      {"no server", SmtpSink::Mode::Normal, [](AlertSettings& s) { s.server.clear(); },
       "Failed to send email notification. Check notification settings.", false},
      {"port 0", SmtpSink::Mode::Normal, [](AlertSettings& s) { s.port = 0; },
       "Failed to send email notification. Check notification settings.", false},
      {"no recipients", SmtpSink::Mode::Normal, [](AlertSettings& s) { s.recipients.clear(); },
       "Failed to send email notification. Check notification settings.", false},
      {"refusal", SmtpSink::Mode::Refuse, [](AlertSettings&) {}, sendFailed, true},
      {"silence", SmtpSink::Mode::Silent, [](AlertSettings&) {}, sendFailed, true},
      {"overlong greeting", SmtpSink::Mode::LongGreeting, [](AlertSettings&) {}, sendFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink(c.mode);
    TraceCapture trace;
    AlertSettings settings = MailTo(sink.port());
    c.change(settings);
    SendEmailNotification(Ended(), settings, kContext);
    EXPECT_EQ(trace.Count(), 1u);
    EXPECT_NE(trace.All().find(c.expected), std::string::npos) << trace.All();
    if (c.reachesSink) EXPECT_TRUE(sink.WaitFor(1));
    else EXPECT_TRUE(sink.Conversations().empty());
  }
  // Mail off: nothing at all.
  SmtpSink sink;
  TraceCapture trace;
  AlertSettings off = MailTo(sink.port());
  off.email = false;
  off.server.clear();
  SendEmailNotification(Ended(), off, kContext);
  EXPECT_EQ(trace.Count(), 0u);
}

TEST_F(AlertMailTest, AppendsTheCentralLogLineOnAShare) {
  const std::filesystem::path file = kes::fs::fromWindowsPath(u"C:\\Shares\\Public\\rc.log", u"SRV01").path;
  std::filesystem::create_directories(file.parent_path());
  AlertSettings settings;
  settings.centralLog = true;
  settings.centralLogPath = u"\\\\SRV01\\Public\\rc.log";
  settings.centralLogLine = u"[*MACID*] [*USER*] from [*R_USER*] on [*R_MACID*]";
  WriteCentralLogNotification(Ended(), settings, kContext);
  // Whatever a reader of the file could take for the end of a line, or for no text at all, is a blank.
  ORCEvent event = Ended();
  event.SetconsUser(u"a\u2028b\u2029c\u0085d\x1f" u"e");
  event.SetadminUser(u"x\r\nforged\x1b\x7f\v\f\tline");
  WriteCentralLogNotification(event, settings, kContext);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "PC01 PC01\\pat from KESTRAVA\\admin on WS01\r\nPC01 a b c d e from x  forged     line on WS01\r\n");

  // An empty template, the log off, or no path: nothing is written.
  for (auto change : std::vector<std::function<void(AlertSettings&)>>{
           [](AlertSettings& s) { s.centralLogLine.clear(); }, [](AlertSettings& s) { s.centralLog = false; },
           [](AlertSettings& s) { s.centralLogPath.clear(); }}) {
    AlertSettings other = settings;
    other.centralLogPath = u"\\\\SRV01\\Public\\other.log";
    change(other);
    WriteCentralLogNotification(Ended(), other, kContext);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "other.log"));
  }
  // A share that does not exist: one trace line with the path and the error.
  TraceCapture trace;
  settings.centralLogPath = u"\\\\SRV01\\NoSuchShare\\rc.log";
  WriteCentralLogNotification(Ended(), settings, kContext);
  EXPECT_NE(trace.All().find("Failed to record activity information to central log: '\\\\SRV01\\NoSuchShare\\rc.log'."),
            std::string::npos)
      << trace.All();
}

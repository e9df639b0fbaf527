#include "agent/sessions/alerts.h"

#include <algorithm>
#include <ctime>

#include "core/messagetable.h"
#include "core/timestamp.h"
#include "core/trace.h"
#include "outside/kescentral/catalogue.h"
#include "platform/mail/smtp.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::agent::sessions {
namespace {

using Services::KCoS::Operator::ORCEvent;

std::u16string Text(const ORCEvent& event, const char* key) {
  return Services::KCoS::Operator::ReadText(event, key).GetWString();
}

std::u16string Wide(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// "%B %d, %Y" with English month names, whatever the locale.
std::u16string AlertDate(std::uint64_t seconds) {
  static constexpr const char16_t* kMonths[] = {u"January", u"February", u"March",     u"April",
                                                u"May",     u"June",     u"July",      u"August",
                                                u"September", u"October", u"November", u"December"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return text::formatW(u"%s %02d, %d", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

std::u16string DisplayTime(std::uint64_t seconds) {
  KESTIMESTAMP time;
  time.SetTime(static_cast<std::int64_t>(seconds));
  return time.GetDisplayString(true);
}

bool Trimmed(char16_t c) { return c == u' ' || c == u'\t' || c == u',' || c == u'\'' || c == u'"'; }

struct ErrorRow {
  std::uint32_t code;
  const char16_t* text;
};

// The mail component's codes, in our words but for the two whose texts are fixed.
constexpr ErrorRow kErrorTexts[] = {
    {0x80040202, u"No data source is open for the object. "},
    {0x80040203, u"The object does not support this kind of data source. "},
    {0x80040204, u"The property name is not valid. "},
    {0x80040205, u"The property is not supported. "},
    {0x80040206, u"The object is not active. "},
    {0x80040207, u"The object cannot hold embedded objects. "},
    {0x80040208, u"The requested property or feature is not available. "},
    {0x80040209, u"No default drop folder was found for the message. "},
    {0x8004020A, u"An SMTP server must be named for the message to be sent. "},
    {0x8004020B, u"An NNTP server must be named for the message to be posted. "},
    {0x8004020C, u"The message has no recipient. "},
    {0x8004020D, u"The message has no sender. "},
    {0x8004020E, u"The server refused the sender's address. "},
    {0x8004020F, u"The server refused every recipient of the message. "},
    {0x80040210, u"The message could not be posted to the NNTP server. "},
    {0x80040211, u"The message could not be sent to the SMTP server. "},
    {0x80040212, u"The message could not be sent to the NNTP server. "},
    {0x80040213, u"The transport failed to connect to the server. "},
    {0x80040214, u"The connection to the server failed. "},
    {0x80040215, u"The server refused the message as posted. "},
    {0x80040216, u"The server refused the authentication. "},
    {0x80040217, u"The content type is not valid. "},
    {0x80040218, u"The logon to the server failed. "},
    {0x80040219, u"The requested resource was not found on the server. "},
    {0x8004021A, u"The server forbids access to the requested resource. "},
    {0x8004021B, u"The HTTP request failed. "},
    {0x8004021C, u"A multipart body part holds no data. "},
    {0x8004021E, u"The property was not found. "},
    {0x80040220, u"The value of the posting option is not valid. "},
    {0x80040221, u"No pickup folder was found for the message. "},
    {0x80040222, u"Not every message could be deleted. "},
    {0x80040223, u"The object does not support the requested method. "},
    {0x80040224, u"The object cannot be used in this state. "},
    {0x80040227, u"The property is read-only. "},
    {0x80040228, u"The property cannot be deleted. "},
    {0x80040229, u"The data written to the object is not valid. "},
    {0x8004022A, u"The property is not a header field. "},
    {0x8004022B, u"The character set is not valid. "},
    {0x8004022C, u"The stream is not bound to a data source. "},
    {0x8004022D, u"The content-properties document was not found. "},
    {0x8004022E, u"The content-properties document has the wrong character set. "},
    {0x8004022F, u"The content-properties document could not be parsed. "},
    {0x80040230, u"A content property could not be converted. "},
    {0x80040231, u"No folders were named for the operation. "},
    {0x80040232, u"None of the named folders can be reached. "},
    {0x80040233, u"The sender's address is not valid. "},
    {0x80040234, u"The object cannot be bound to itself. "},
    {0x80040235, u"The attendee data are not valid. "},
    {0x800CCE05, u"The requested item was not found. "},
    {0x800CCE1D, u"The requested role is no longer available. "},
};

// What a reader of a header or a log line may take for a line end, or for the end of the text.
bool EndsLineOrText(char16_t c) { return c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029; }

// An address that stands as it is in RCPT, in a header's quoted name and in its angle brackets. The
// quotation marks and backslashes of a quoted local part are refused with the rest: the recipient list
// strips quotation marks, so no such address comes through it whole.
bool SafeAddress(std::u16string_view address) {
  return !address.empty() && address.find_first_of(u"<>\"\\") == std::u16string_view::npos &&
         std::none_of(address.begin(), address.end(), EndsLineOrText);
}

// The addresses that go to RCPT, and no other.
std::string HeaderAddressList(const std::vector<std::u16string>& addresses) {
  std::string out;
  for (const std::u16string& address : addresses) {
    if (!SafeAddress(address)) continue;
    const std::string a = text::toUtf8(address);
    if (!out.empty()) out += ",";
    out += "\"" + a + "\" <" + a + ">";
  }
  return out;
}

}  // namespace

constexpr char16_t kAlertPreferencesKey[] = u"Software\\Halbrook Systems\\Kestrava v8\\Preferences";

AlertSettings ReadAlertSettings(IKesCentral& settings) {
  AlertSettings out;
  out.email = settings.GetSettingInt(24, nullptr) != 0;
  out.recipients = Wide(settings.GetSettingString(25, nullptr));
  out.subject = Wide(settings.GetSettingString(26, nullptr));
  out.server = Wide(settings.GetSettingString(27, nullptr));
  out.port = settings.GetSettingInt(28, nullptr);
  out.account = Wide(settings.GetSettingString(29, nullptr));
  out.password = Wide(settings.GetSettingString(30, nullptr));
  out.sender = Wide(settings.GetSettingString(167, nullptr));
  registry::Key preferences;
  if (registry::openKey(registry::Hive::LocalMachine, kAlertPreferencesKey, KEY_READ, preferences) == ERROR_SUCCESS)
    out.allowClearAuth = preferences.readDword(u"AllowClearSmtpAuth", 0) != 0;
  out.centralLog = settings.GetSettingInt(31, nullptr) != 0;
  out.centralLogPath = Wide(settings.GetSettingString(32, nullptr));
  out.centralLogLine = Wide(settings.GetSettingString(33, nullptr));
  return out;
}

void ExpandAlertText(std::u16string& text, const ORCEvent& event, const AlertContext& context) {
  const std::u16string adminMac = Text(event, "adminMac"), extra = Text(event, "XtPtIn");
  ReplaceAll(text, u"[*DATE*]", AlertDate(context.now));
  ReplaceAll(text, u"[*MACID*]", context.computerName);
  ReplaceAll(text, u"[*USER*]", Text(event, "consUser"));
  ReplaceAll(text, u"[*R_USER*]", Text(event, "adminUser"));
  ReplaceAll(text, u"[*R_MACID*]", extra.empty() ? adminMac : adminMac + u" - " + extra);
  ReplaceAll(text, u"[*S_START*]", DisplayTime(event.GetstartTime()));
  ReplaceAll(text, u"[*S_END*]", DisplayTime(event.GetendTime()));
  ReplaceAll(text, u"[*VFLAG*]", LoadBuiltinMessage(event.GetIsStealth() ? 90007 : 90006));
}

bool ParseRecipientList(std::u16string_view text, std::vector<std::u16string>& list) {
  std::u16string all(text);
  for (char16_t& c : all)
    if (c == u';') c = u',';
  std::size_t at = 0;
  bool found = false;
  while (at < all.size()) {
    std::size_t comma = all.find(u',', at);
    const std::size_t end = comma == std::u16string::npos ? all.size() : comma + 1;
    std::u16string_view item(all.data() + at, end - at);
    while (!item.empty() && Trimmed(item.front())) item.remove_prefix(1);
    while (!item.empty() && Trimmed(item.back())) item.remove_suffix(1);
    if (SafeAddress(item)) {
      list.emplace_back(item);
      found = true;
    }
    at = end;
  }
  return found;
}

std::u16string FormatBody(std::u16string_view text) {
  std::u16string crlf;
  crlf.reserve(text.size() + text.size() / 32);
  for (const char16_t c : text) {
    if (c == u'\r') continue;
    if (c == u'\n') crlf += u"\r\n";
    else crlf += c;
  }
  if (crlf.size() <= 1000) return crlf;
  std::u16string out;
  out.reserve(crlf.size() + crlf.size() / 998 * 2);
  std::size_t lineLength = 0;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == u'\r' && i + 1 < crlf.size() && crlf[i + 1] == u'\n') {
      out += u"\r\n";
      ++i;
      lineLength = 0;
      continue;
    }
    out += crlf[i];
    if (++lineLength == 998 && !(i + 2 < crlf.size() && crlf[i + 1] == u'\r' && crlf[i + 2] == u'\n') &&
        i + 1 < crlf.size()) {
      out += u"\r\n";
      lineLength = 0;
    }
  }
  return out;
}

std::u16string GetErrorText(HRESULT hr) {
  for (const ErrorRow& row : kErrorTexts)
    if (row.code == static_cast<std::uint32_t>(hr)) return row.text;
  return text::formatW(u"Error 0x%x", static_cast<unsigned>(hr));
}

std::u16string OneLine(std::u16string text) {
  std::replace_if(text.begin(), text.end(), EndsLineOrText, u' ');
  return text;
}

std::string CEmailSender::BuildMessage(const EMAIL_MESSAGE& message) {
  std::string out = "Date: " + mail::DateHeaderValue() + "\r\n";
  out += "From: \"" + mail::EncodeHeaderText(text::toUtf8(OneLine(message.senderName))) + "\" <" +
         text::toUtf8(message.senderAddress) + ">\r\n";
  out += "To: " + HeaderAddressList(message.recipients) + "\r\n";
  out += "Subject: " + mail::EncodeHeaderText(text::toUtf8(OneLine(message.subject))) + "\r\n";
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  out += text::toUtf8(FormatBody(message.body));
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

HRESULT CEmailSender::Send(const EMAIL_MESSAGE& message, std::u16string& errorText) {
  errorText.clear();
  mail::SmtpServer server;
  server.host = text::toUtf8(settings_.server);
  server.port = settings_.port;
  server.authenticate = settings_.authenticate;
  server.allowClearAuth = settings_.allowClearAuth;
  server.account = text::toUtf8(settings_.account);
  server.password = text::toUtf8(settings_.password);
  server.connectLimitMs = kConnectLimitMs;
  server.overallLimitMs = kOverallLimitMs;
  std::vector<std::string> recipients;
  for (const std::u16string& to : message.recipients)
    if (SafeAddress(to)) recipients.push_back(text::toUtf8(to));
  if (!SafeAddress(message.senderAddress) || recipients.empty()) {
    errorText = text::formatW(u"Send Email failed - %s", GetErrorText(kMailSendFailedHr).c_str());
    return kMailSendFailedHr;
  }
  const mail::MailResult result =
      mail::SendMail(server, text::toUtf8(message.senderAddress), recipients, BuildMessage(message), cancel_);
  if (result) return S_OK;
  const HRESULT hr = result.greeted ? kMailSendFailedHr : kMailConnectFailed;
  errorText = text::formatW(u"Send Email failed - %s", GetErrorText(hr).c_str());
  return hr;
}

void SendEmailNotification(const ORCEvent& event, const AlertSettings& settings, const AlertContext& context,
                           const std::atomic<bool>* cancel) {
  if (!settings.email) return;
  std::u16string error;
  if (settings.server.empty() || settings.port == 0 || settings.recipients.empty()) {
    error = kMailSettingsInvalid;
  } else {
    SMTP_SERVER_SETTINGS server;
    server.server = settings.server;
    server.port = settings.port;
    server.authenticate = !settings.account.empty();
    server.allowClearAuth = settings.allowClearAuth;
    server.account = settings.account;
    server.password = settings.password;
    EMAIL_MESSAGE message;
    message.senderName = kAlertSenderName;
    message.senderAddress = SafeAddress(settings.sender) ? settings.sender : kDefaultMailSender;
    message.subject = settings.subject.empty() ? kDefaultAlertSubject : settings.subject;
    ExpandAlertText(message.subject, event, context);
    message.subject = OneLine(std::move(message.subject));
    message.body = kAlertBody;
    if (event.GetIsStealth()) message.body += kStealthNote;
    ExpandAlertText(message.body, event, context);
    std::u16string sendError;
    if (!ParseRecipientList(settings.recipients, message.recipients) ||
        CEmailSender(server, cancel).Send(message, sendError) < 0)
      error = text::formatW(kMailSendFailed, settings.recipients.c_str(), message.subject.c_str());
  }
  if (!error.empty()) TraceLog(u"%s", error.c_str());
}

void WriteCentralLogNotification(const ORCEvent& event, const AlertSettings& settings, const AlertContext& context) {
  if (!settings.centralLog || settings.centralLogPath.empty() || settings.centralLogLine.empty()) return;
  std::u16string line = settings.centralLogLine;
  ExpandAlertText(line, event, context);
  if (const DWORD error = AppendLineToFileWithRetry(settings.centralLogPath, OneLine(std::move(line))))
    TraceLog(kCentralLogFailed, settings.centralLogPath.c_str(), error);
}

}  // namespace kes::agent::sessions

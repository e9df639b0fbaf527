// The post-session alerts of a remote-control session: an e-mail to the configured recipients and a line
// in the central log file, both texts templates whose placeholders come from the session's report. The
// settings are read once per alert from the universal settings; failures end in one trace-log line and
// the audit goes on. Placeholder values arrive from clients, so line breaks never reach a mail header or
// the log line, and an address that could open a header of its own is dropped. Stateless; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outside/kescentral/kescentral.h"
#include "platform/win32/types.h"
#include "records/inventoryrecords.h"

namespace kes::agent::sessions {

inline constexpr char16_t kDefaultAlertSubject[] =
    u"Kestrava Remote Control Alert - Target: [*MACID*] - from: [*R_USER*] on [*R_MACID*] - Date: [*DATE*]";
inline constexpr char16_t kAlertBody[] =  // string 104
    u"This is a Kestrava Remote Control Notification Alert.\nDate: [*DATE*]\n\nA remote control session has been "
    u"initiated on machine: [*MACID*].\n\nThe remote control session was initiated under the user account: "
    u"[*R_USER*] from machine [*R_MACID*].\n\nThe remote control session started on: [*S_START*] and ended on: "
    u"[*S_END*].";
inline constexpr char16_t kStealthNote[] =  // string 107
    u"\n\n\nNote: 'NO Visual Notification' was turned on for this remote control session.";
inline constexpr char16_t kMailSettingsInvalid[] =  // string 108
    u"Failed to send email notification. Check notification settings.";
inline constexpr char16_t kMailSendFailed[] =  // string 106
    u"Failed to send email notification to '%s'. Check notification settings.\n\nSubject: '%s'";
inline constexpr char16_t kCentralLogFailed[] =  // string 110
    u"Failed to record activity information to central log: '%s'.\nFailed to update the file. Error %u.";
inline constexpr char16_t kAlertSenderName[] = u"Kestrava Automation";

// The HRESULTs of the mail component that the exchange's failures map onto.
inline constexpr HRESULT kMailConnectFailed = static_cast<HRESULT>(0x80040213u);
inline constexpr HRESULT kMailSendFailedHr = static_cast<HRESULT>(0x80040211u);

// Settings 24 to 33 and 167.
struct AlertSettings {
  bool email = false;            // "NotifyPastSession_Email"
  std::u16string recipients;     // "smtp_Recs"
  std::u16string subject;        // "smtp_Subject"
  std::u16string server;         // "smtp_Server"
  int port = 25;                 // "smtp_Port"
  std::u16string account;        // "smtp_Account"
  std::u16string password;       // "smtp_AccountPwd"
  std::u16string sender;         // "smtp_From"
  // The password may go to a mail server that offers no TLS: the computer's own choice, "AllowClearSmtpAuth"
  // (DWORD, non-zero) in its preferences key, which no central server sets.
  bool allowClearAuth = false;
  bool centralLog = false;       // "NotifyPastSession_CLog"
  std::u16string centralLogPath; // "NotifyPastSession_CLogPath"
  std::u16string centralLogLine; // "NotifyPastSession_CLogLineFormat"
};
AlertSettings ReadAlertSettings(IKesCentral& settings);

// What the placeholders take beyond the report: this computer's name and the time of the alert.
struct AlertContext {
  std::u16string computerName;
  std::uint64_t now = 0;  // seconds since 1970
};

// Replaces every placeholder in place, in their fixed order, matching case.
void ExpandAlertText(std::u16string& text, const Services::KCoS::Operator::ORCEvent& event,
                     const AlertContext& context);
// ";" or "," separated; blanks, commas, apostrophes and quotation marks stripped from each end; an
// address holding a control character, a line separator, "<", ">", a quotation mark or a backslash
// dropped. True when at least one address was found.
bool ParseRecipientList(std::u16string_view text, std::vector<std::u16string>& list);
// CR removed, LF as CR LF; a text over 1000 characters has its lines cut at 998.
std::u16string FormatBody(std::u16string_view text);
// The mail component's text of an HRESULT, "Error 0x%x" for one it does not know.
std::u16string GetErrorText(HRESULT hr);
// Control characters (C0, DEL, U+0085) and the Unicode line and paragraph separators as blanks: what a
// header or a log line may hold.
std::u16string OneLine(std::u16string text);

struct SMTP_SERVER_SETTINGS {
  bool useSmtp = true;
  std::u16string server;
  int port = 25;
  bool authenticate = false;
  bool allowClearAuth = false;
  std::u16string account;
  std::u16string password;
};

struct EMAIL_MESSAGE {
  std::u16string senderName;
  std::u16string senderAddress;
  std::vector<std::u16string> recipients;
  std::u16string subject;
  std::u16string body;
};

// One mail through the SMTP exchange: a connect limit of 2 s, an overall limit of 30 s, STARTTLS where the
// server offers it, the password only over TLS unless allowed in clear. A set
// cancel flag (the agent stopping) ends an exchange under way.
class CEmailSender {
 public:
  static constexpr std::uint32_t kConnectLimitMs = 2000;
  static constexpr std::uint32_t kOverallLimitMs = 30000;

  explicit CEmailSender(SMTP_SERVER_SETTINGS settings, const std::atomic<bool>* cancel = nullptr)
      : settings_(std::move(settings)), cancel_(cancel) {}
  // 0 when sent; else the mail component's HRESULT, with its text.
  HRESULT Send(const EMAIL_MESSAGE& message, std::u16string& errorText);
  // The message as it goes to the server: headers, an empty line, the body.
  static std::string BuildMessage(const EMAIL_MESSAGE& message);

 private:
  SMTP_SERVER_SETTINGS settings_;
  const std::atomic<bool>* cancel_;
};

// Both alerts of an ended session, as the audit calls them: mail first, then the log line.
void SendEmailNotification(const Services::KCoS::Operator::ORCEvent& event, const AlertSettings& settings,
                           const AlertContext& context, const std::atomic<bool>* cancel = nullptr);
void WriteCentralLogNotification(const Services::KCoS::Operator::ORCEvent& event, const AlertSettings& settings,
                                 const AlertContext& context);

}  // namespace kes::agent::sessions

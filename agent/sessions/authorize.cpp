#include "agent/sessions/authorize.h"

#include "collectors/accounts.h"
#include "collectors/agentkeys.h"
#include "collectors/errortext.h"
#include "collectors/sessions.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"

namespace kes::agent::sessions {
namespace {

constexpr KES_SETTING_UID kAllowAdminsSetting = static_cast<KES_SETTING_UID>(38);
constexpr DWORD kNoRequestor = 2202;
constexpr DWORD kGroupNotFound = 2220;
constexpr WORD kAuditFailureType = 8;
constexpr WORD kRemoteControlCategory = 1;

std::u16string Printf(std::u16string_view format, std::initializer_list<std::u16string_view> values) {
  std::u16string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

bool Refuse(const machine::Machine& computer, std::u16string_view requestor, const std::u16string& text,
            std::u16string* out) {
  collectors::ReportAgentEvent(computer, kAuditFailureType, kRemoteControlCategory, kRemoteControlRefusedEvent,
                               {std::u16string(requestor), text});
  if (out) *out = text;
  return false;
}

bool Authorised(std::u16string* out) {
  if (out) out->clear();
  return true;
}

// A domain user (not the computer's own, not ".") whose own session it is.
bool OwnsSession(const machine::Machine& computer, const std::u16string& user, const std::u16string& computerName,
                 DWORD session) {
  std::u16string loggedOn;
  if (collectors::GetLoggedOnUser(computer, loggedOn, session) || loggedOn.empty()) return false;
  const std::size_t slash = loggedOn.find(u'\\');
  const std::u16string_view domain = std::u16string_view(loggedOn).substr(0, slash == std::u16string::npos ? 0 : slash);
  return !domain.empty() && domain != u"." && !text::equalsNoCase(domain, computerName) &&
         text::equalsNoCase(loggedOn, user);
}

}  // namespace

bool AuthorizeRemoteControl(const machine::Machine& computer, IKesCentral* settings,
                            const accounts::TokenPtr& client, std::u16string_view requestor, DWORD& error,
                            DWORD session, std::u16string* text) {
  error = 0;
  const bool allowAdmins = settings && settings->GetSettingInt(kAllowAdminsSetting, nullptr) != 0;
  std::u16string computerName;
  machine::ComputerIdentity(computer).getComputerNameEx(ComputerNameNetBIOS, computerName);
  std::u16string user;
  if (!client || collectors::GetTokenUserName(computer, client, user) || user.empty()) {
    error = kNoRequestor;
    return Refuse(computer, u"unknown", u"An invalid session request has been formulated. No requestor ID found.",
                  text);
  }
  if (OwnsSession(computer, user, computerName, session)) return Authorised(text);
  if (allowAdmins) {
    bool admin = false;
    if (collectors::IsTokenLocalAdmin(computer, client, admin) == 0 && admin) return Authorised(text);
  }

  std::u16string step;
  bool member = false;
  DWORD rc = collectors::IsTokenInLocalGroup(computer, client, kRemoteControlGroup, member);
  if (rc == 0) {
    if (member) return Authorised(text);
  } else if (rc == kGroupNotFound) {
    const accounts::ScopedImpersonation self(nullptr);
    std::u16string controller, domain;
    rc = collectors::GetDomainControllerName(computer, controller, domain);
    if (rc || controller.empty()) {
      error = rc ? rc : static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN);
      step = u"Failed to query the local machine's domain and local logon server.";
    } else {
      member = false;
      rc = collectors::IsTokenInLocalGroup(computer, client, kRemoteControlGroup, member, controller);
      if (rc == 0 && member) return Authorised(text);
      if (rc != 0 && rc != kGroupNotFound) {
        error = rc;
        step = Printf(u"Failed to check if user belongs to the group %s in domain %s querying server %s.",
                      {kRemoteControlGroup, domain, controller});
      }
    }
  } else {
    error = rc;
    step = Printf(u"Failed to verify if user belongs to machine local group %s.", {kRemoteControlGroup});
  }

  // The steps end in a full stop of their own; the text puts one after the step.
  if (step.ends_with(u'.')) step.pop_back();
  if (error)
    return Refuse(computer, requestor,
                  Printf(u"A problem was encountered while processing authorization.\n%s. %s",
                         {step, collectors::FormatErrorText(error)}),
                  text);
  return Refuse(computer, requestor,
                Printf(allowAdmins ? u"%s is not a local administrator and has not been explicitly authorized to "
                                     u"remote control the local computer."
                                   : u"%s has not been explicitly authorized to remote control the local computer.",
                       {user}),
                text);
}

}  // namespace kes::agent::sessions

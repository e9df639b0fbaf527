#include "platform/mail/smtp.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <QByteArray>
#include <chrono>
#include <cstring>
#include <ctime>

namespace kes::mail {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl and the two dozen libraries beneath it load when a program first sends mail, not at the start of
// every program (about 40 ms of each start, most programs never send mail).
struct Curl {
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

template <typename F>
bool Bind(void* library, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(library, name));
  return to != nullptr;
}

// Null when libcurl is missing or lacks a function; loaded once, kept for the process.
const Curl* LoadCurl() {
  static const Curl* const loaded = []() -> const Curl* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Curl curl;
    const bool bound = Bind(library, "curl_easy_init", curl.easyInit) &&
                       Bind(library, "curl_easy_setopt", curl.easySetopt) &&
                       Bind(library, "curl_easy_perform", curl.easyPerform) &&
                       Bind(library, "curl_easy_cleanup", curl.easyCleanup) &&
                       Bind(library, "curl_slist_append", curl.slistAppend) &&
                       Bind(library, "curl_slist_free_all", curl.slistFreeAll);
    return bound ? &curl : nullptr;
  }();
  return loaded;
}

struct Exchange {
  std::string upload;
  std::size_t at = 0;
  const std::atomic<bool>* cancel = nullptr;
  Clock::time_point start;
  std::uint32_t connectLimitMs = 0;
  bool greeted = false;
  bool overlong = false;
  bool greetingLate = false;
  bool cancelled = false;
  std::string reply;
  std::string refusal;  // the first error reply (4xx or 5xx)
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = std::min(size * count, exchange->upload.size() - exchange->at);
  std::memcpy(buffer, exchange->upload.data() + exchange->at, n);
  exchange->at += n;
  return n;
}

// The server's reply lines arrive here as they are read.
int Observe(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // curl drops a reply line longer than it reads and says so.
  if (type == CURLINFO_TEXT && std::string_view(data, size).find("Excessive") != std::string_view::npos)
    exchange->overlong = true;
  if (type != CURLINFO_HEADER_IN) return 0;
  exchange->greeted = true;
  if (size > kMaxReplyLine) exchange->overlong = true;
  exchange->reply.assign(data, std::min(size, kMaxReplyLine));
  while (!exchange->reply.empty() && (exchange->reply.back() == '\n' || exchange->reply.back() == '\r'))
    exchange->reply.pop_back();
  if (exchange->refusal.empty() && !exchange->reply.empty() && (exchange->reply[0] == '4' || exchange->reply[0] == '5'))
    exchange->refusal = exchange->reply;
  return 0;
}

// Called while the exchange runs: ends it on cancel, on an overlong reply, and when the greeting is late.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->cancel && exchange->cancel->load()) {
    exchange->cancelled = true;
    return 1;
  }
  if (exchange->overlong) return 1;
  if (!exchange->greeted &&
      Clock::now() - exchange->start >= std::chrono::milliseconds(exchange->connectLimitMs)) {
    exchange->greetingLate = true;
    return 1;
  }
  return 0;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n", 0, 3) != std::string::npos; }

MailError Classify(CURLcode code, const Exchange& exchange) {
  switch (code) {
    case CURLE_OK:
      return MailError::None;
    case CURLE_COULDNT_RESOLVE_HOST:
      return MailError::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      return MailError::ConnectFailed;
    case CURLE_LOGIN_DENIED:
    case CURLE_USE_SSL_FAILED:
      return MailError::LoginDenied;
    case CURLE_OPERATION_TIMEDOUT:
      return exchange.greeted ? MailError::TimedOut : MailError::ConnectFailed;
    case CURLE_OUT_OF_MEMORY:
      return MailError::OutOfMemory;
    case CURLE_WEIRD_SERVER_REPLY:  // among others, a reply line longer than curl reads
      return MailError::Refused;
    case CURLE_ABORTED_BY_CALLBACK:
      if (exchange.cancelled) return MailError::Cancelled;
      if (exchange.overlong) return MailError::Refused;
      return MailError::ConnectFailed;
    default:
      break;
  }
  // An error reply (4xx or 5xx) is the server's refusal; anything else a failed exchange.
  if (exchange.overlong || !exchange.refusal.empty()) return MailError::Refused;
  return MailError::Failed;
}

}  // namespace

std::string EncodeHeaderText(std::string_view utf8) {
  for (const char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80)
      return "=?UTF-8?B?" + QByteArray(utf8.data(), static_cast<qsizetype>(utf8.size())).toBase64().toStdString() +
             "?=";
  return std::string(utf8);
}

std::string DateHeaderValue() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

MailResult SendMail(const SmtpServer& server, const std::string& sender, const std::vector<std::string>& recipients,
                    const std::string& message, const std::atomic<bool>* cancel) {
  MailResult result;
  bool bad = server.host.empty() || sender.empty() || recipients.empty() || server.port <= 0 || server.port > 65535 ||
             HasLineBreak(server.host) || HasLineBreak(sender) || server.host.find('/') != std::string::npos;
  for (const std::string& to : recipients) bad = bad || to.empty() || HasLineBreak(to);
  if (bad) {
    result.error = MailError::BadArgument;
    return result;
  }
  const Curl* const lib = LoadCurl();
  if (!lib) {
    result.error = MailError::Failed;
    return result;
  }
  CURL* curl = lib->easyInit();
  if (!curl) {
    result.error = MailError::OutOfMemory;
    return result;
  }
  Exchange exchange;
  exchange.upload = message;
  exchange.cancel = cancel;
  exchange.connectLimitMs = server.connectLimitMs;
  exchange.start = Clock::now();

  const std::string url = "smtp://" + server.host + ":" + std::to_string(server.port);
  const std::string mailFrom = "<" + sender + ">";
  curl_slist* rcpt = nullptr;
  for (const std::string& to : recipients) rcpt = lib->slistAppend(rcpt, ("<" + to + ">").c_str());
  lib->easySetopt(curl, CURLOPT_URL, url.c_str());
  lib->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  lib->easySetopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  lib->easySetopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  lib->easySetopt(curl, CURLOPT_UPLOAD, 1L);
  lib->easySetopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  lib->easySetopt(curl, CURLOPT_READDATA, &exchange);
  lib->easySetopt(curl, CURLOPT_VERBOSE, 1L);
  lib->easySetopt(curl, CURLOPT_DEBUGFUNCTION, Observe);
  lib->easySetopt(curl, CURLOPT_DEBUGDATA, &exchange);
  lib->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  lib->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  lib->easySetopt(curl, CURLOPT_XFERINFODATA, &exchange);
  lib->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(server.connectLimitMs));
  lib->easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(server.overallLimitMs));
  lib->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  const bool secret = server.authenticate && !server.account.empty();
  lib->easySetopt(curl, CURLOPT_USE_SSL,
                  static_cast<long>(secret && !server.allowClearAuth ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (secret) {
    lib->easySetopt(curl, CURLOPT_USERNAME, server.account.c_str());
    lib->easySetopt(curl, CURLOPT_PASSWORD, server.password.c_str());
  }
  const CURLcode code = lib->easyPerform(curl);
  lib->slistFreeAll(rcpt);
  lib->easyCleanup(curl);
  result.error = Classify(code, exchange);
  result.greeted = exchange.greeted && !exchange.greetingLate;
  result.reply = std::move(exchange.refusal.empty() ? exchange.reply : exchange.refusal);
  return result;
}

}  // namespace kes::mail

#include "outside/kesbase/objects/smtp.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <string>

namespace kesobjects {

namespace {

bool hasLineBreak(const QString& text) {
  return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// A header text as RFC 2047 wants it: plain ASCII as it is, anything else as one UTF-8 encoded word.
std::string headerText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  bool ascii = true;
  for (const char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return utf8.toStdString();
  return "=?UTF-8?B?" + utf8.toBase64().toStdString() + "?=";
}

struct Upload {
  std::string data;
  std::size_t at = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->at);
  std::memcpy(buffer, upload->data.data() + upload->at, n);
  upload->at += n;
  return n;
}

std::string dateHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

HRESULT fromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
    case CURLE_COULDNT_CONNECT:
      return HRESULT_FROM_WIN32(WSAECONNREFUSED);
    case CURLE_LOGIN_DENIED:
      return HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE);
    case CURLE_OPERATION_TIMEDOUT:
      return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    default:
      return E_FAIL;
  }
}

}  // namespace

QString CrLfLines(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('\r')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
      out += QStringLiteral("\r\n");
    } else if (c == QLatin1Char('\n')) {
      out += QStringLiteral("\r\n");
    } else {
      out += c;
    }
  }
  return out;
}

HRESULT SendSmtpMail(const SMM_SMTP_INFO& smtp, const QString& fromAddress, const QString& fromName,
                     const QString& toAddress, const QString& subject, const QString& body) {
  // Checked before any trimming: a line break anywhere in them is refused, not tidied away.
  for (const QString* text : {&fromAddress, &toAddress, &fromName, &subject, &smtp.csServer})
    if (hasLineBreak(*text) || text->contains(QChar(0))) return E_INVALIDARG;
  const QString from = fromAddress.trimmed(), to = toAddress.trimmed(), server = smtp.csServer.trimmed();
  if (from.isEmpty() || to.isEmpty() || server.isEmpty() || smtp.iPort <= 0 || smtp.iPort > 65535) return E_INVALIDARG;
  for (const QString* address : {&from, &to})
    if (address->contains(QLatin1Char('<')) || address->contains(QLatin1Char('>'))) return E_INVALIDARG;

  Upload upload;
  upload.data = "Date: " + dateHeader() + "\r\n";
  upload.data += "From: " + (fromName.trimmed().isEmpty() ? std::string() : headerText(fromName.trimmed()) + " ") + "<" +
                 from.toStdString() + ">\r\n";
  upload.data += "To: <" + to.toStdString() + ">\r\n";
  upload.data += "Subject: " + headerText(subject) + "\r\n";
  upload.data += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  upload.data += CrLfLines(body).toUtf8().toStdString();
  if (upload.data.size() < 2 || upload.data.compare(upload.data.size() - 2, 2, "\r\n") != 0) upload.data += "\r\n";

  CURL* curl = curl_easy_init();
  if (!curl) return E_OUTOFMEMORY;
  const std::string url = "smtp://" + server.toStdString() + ":" + std::to_string(smtp.iPort);
  const std::string mailFrom = "<" + from.toStdString() + ">";
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + to.toStdString() + ">").c_str());
  const std::string user = smtp.csUID.toStdString(), password = smtp.csPWD.toStdString();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (smtp.iNeedAuth && !user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  return fromCurl(code);
}

}  // namespace kesobjects

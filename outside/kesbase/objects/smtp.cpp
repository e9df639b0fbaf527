#include "outside/kesbase/objects/smtp.h"

#include <string>

#include "platform/mail/smtp.h"

namespace kesobjects {

namespace {

bool hasLineBreak(const QString& text) {
  return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

std::string headerText(const QString& text) { return kes::mail::EncodeHeaderText(text.toUtf8().toStdString()); }

HRESULT fromMail(kes::mail::MailError error) {
  using kes::mail::MailError;
  switch (error) {
    case MailError::None:
      return S_OK;
    case MailError::HostNotFound:
      return HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
    case MailError::ConnectFailed:
      return HRESULT_FROM_WIN32(WSAECONNREFUSED);
    case MailError::LoginDenied:
      return HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE);
    case MailError::TimedOut:
      return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    case MailError::OutOfMemory:
      return E_OUTOFMEMORY;
    case MailError::BadArgument:
      return E_INVALIDARG;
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
  const QString from = fromAddress.trimmed(), to = toAddress.trimmed(), host = smtp.csServer.trimmed();
  if (from.isEmpty() || to.isEmpty() || host.isEmpty() || smtp.iPort <= 0 || smtp.iPort > 65535) return E_INVALIDARG;
  for (const QString* address : {&from, &to})
    if (address->contains(QLatin1Char('<')) || address->contains(QLatin1Char('>'))) return E_INVALIDARG;

  std::string message = "Date: " + kes::mail::DateHeaderValue() + "\r\n";
  message += "From: " + (fromName.trimmed().isEmpty() ? std::string() : headerText(fromName.trimmed()) + " ") + "<" +
             from.toStdString() + ">\r\n";
  message += "To: <" + to.toStdString() + ">\r\n";
  message += "Subject: " + headerText(subject) + "\r\n";
  message += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  message += CrLfLines(body).toUtf8().toStdString();
  if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0) message += "\r\n";

  kes::mail::SmtpServer server;
  server.host = host.toStdString();
  server.port = smtp.iPort;
  server.authenticate = smtp.iNeedAuth != 0;
  server.account = smtp.csUID.toStdString();
  server.password = smtp.csPWD.toStdString();
  return fromMail(kes::mail::SendMail(server, from.toStdString(), {to.toStdString()}, message).error);
}

}  // namespace kesobjects

// Mail through an SMTP server, as KesBase sends it to directory users: the server settings record and one
// plain-text message per call (libcurl underneath). Stateless; any thread.
#pragma once

#include <QString>

#include "platform/win32/types.h"

namespace kesobjects {

// The SMTP settings of a message, in the order the callers keep them. KesBase's own record: the scope
// actions' schedule keeps one of the same name, so this one stays in the library's namespace.
struct SMM_SMTP_INFO {
  int iDefined = 0;
  QString csServer;
  int iPort = 25;
  int iNeedAuth = 0;
  QString csUID;
  QString csPWD;
};

// Sends a text message: From "name <address>" (the address alone without a name), To, Subject, a UTF-8
// body whose every line ends in CR LF. E_INVALIDARG for an empty sender, recipient or server, and for a CR
// or LF in an address, a name or the subject (they would start a header of their own). Failures of the
// exchange: HRESULT_FROM_WIN32 of WSAHOST_NOT_FOUND, WSAECONNREFUSED, ERROR_LOGON_FAILURE,
// WSAETIMEDOUT, else E_FAIL.
HRESULT SendSmtpMail(const SMM_SMTP_INFO& smtp, const QString& fromAddress, const QString& fromName,
                     const QString& toAddress, const QString& subject, const QString& body);

// "\r\n" and lone "\n" or "\r" all become "\r\n".
QString CrLfLines(const QString& text);

}  // namespace kesobjects

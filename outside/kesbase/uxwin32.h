// KesBase's system helpers: error texts, environment expansion, the acting user's names, text split into
// lines, and registry values read and written as text, numbers and lists. Stateless; any thread.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/registry/registry.h"
#include "platform/win32/types.h"

namespace Uxwin32 {

// The system's text of a Win32 code or of an HRESULT of FACILITY_WIN32 (by its code), else the HRESULT
// text of core (the library's own codes included), without a final line end. `languageId` is 0: the
// one language there is.
QString GetErrorString(HRESULT code, DWORD languageId = 0);

// Each %NAME% of a variable of this computer (registry variables and well-known folders, then the
// process environment) replaced by its value once; unknown names stay as written. `reserved` is 0.
QString ExpandEnvVarString(const QString& text, int reserved = 0);

// The account the calling thread acts as (the token it impersonates, else the process token): with
// withDomain non-zero "DOMAIN\name" ("PC01\pat", "KESTRAVA\anna"), else the name alone. Empty when the
// process has no account.
QString GetUserNameW(int withDomain);
// The display name of that account: a local account's full name, a domain account's directory display
// name; empty when it has none.
QString GetUserFullName();

// The lines of a text: "\r\n", "\n" and a lone "\r" each end a line and are not kept; a text ending in a
// line break has no empty last line. Returns the number of lines.
int CStringBreakByLines(const QString& text, QStringList& lines);

// Any value as text (see kes::registry::KesRegQueryValue), REG_EXPAND_SZ expanded when expand is set.
DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, QString& text, int expand);
DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, DWORD& value);
DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, QStringList& texts);

DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, const QString& text, DWORD type = REG_SZ);
DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, DWORD value);
DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, const QStringList& texts);

}  // namespace Uxwin32

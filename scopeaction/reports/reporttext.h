// Text between the reports' UTF-16 strings and QString, shared by the report generator's files.
#pragma once

#include <string>

#include <QString>

#include "core/memobject.h"
#include "outside/kesbase/widetext.h"
#include "platform/text/qstring.h"

namespace nsScopeActionReportGenerator {

inline QString Q(const std::u16string& text) { return kes::text::toQString(text); }
// A null pointer is empty text.
inline QString Q(const char16_t* text) { return kes::text::toQString(text); }
inline QString Q(const CoreObjects::OString& text) { return Q(text.GetWString()); }
inline std::u16string W(const QString& text) { return kesbase::ToWide(text); }

}  // namespace nsScopeActionReportGenerator

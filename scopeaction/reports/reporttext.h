// Text between the reports' UTF-16 strings and QString, shared by the report generator's files.
#pragma once

#include <string>

#include <QString>

#include "core/memobject.h"
#include "outside/kesbase/widetext.h"

namespace nsScopeActionReportGenerator {

// A null pointer is empty text.
inline QString Q(const char16_t* text) { return text ? kesbase::ToQString(text) : QString(); }
inline QString Q(const CoreObjects::OString& text) { return QString::fromStdU16String(text.GetWString()); }
inline std::u16string W(const QString& text) { return kesbase::ToWide(text); }

}  // namespace nsScopeActionReportGenerator

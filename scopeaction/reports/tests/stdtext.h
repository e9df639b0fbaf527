// The report tests compare QString results as std::string, which failures print readably.
#pragma once

#include <string>

#include <QString>

namespace nsScopeActionReportGenerator {

inline std::string S(const QString& text) { return text.toStdString(); }

}  // namespace nsScopeActionReportGenerator

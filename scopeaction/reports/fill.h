// Fills a fixed text's "[*NAME*]" placeholders in one pass over the text: a value is placed as it is and
// never searched again, so a value that holds a placeholder's name (a cell, a name from a managed
// computer) stays as written. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <utility>

#include <QString>

namespace nsScopeActionReportGenerator {

using Placeholder = std::pair<const char16_t*, QString>;

// Each occurrence of each placeholder in the text gets its value; the longest name that matches at a
// place wins; placeholders without a value stay.
QString FillPlaceholders(const QString& text, std::initializer_list<Placeholder> values);

}  // namespace nsScopeActionReportGenerator

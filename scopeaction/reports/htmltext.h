// Text escaping shared by the report table and the HTML template: HTML-escaping without wrapping, and
// the single-quoted JavaScript literal form. Pure functions; thread-safe.
#pragma once

#include <QString>

namespace nsScopeActionReportGenerator::htmltext {

// Tab -> "&nbsp;&nbsp;&nbsp; ", line feed -> "<br>", carriage return dropped, '"' & < > as entities;
// apostrophes stay. With keepEntities an ampersand that starts an entity ("&amp;", "&#39;", "&#x27;")
// is copied as it is.
QString EscapeHtml(const QString& text, bool keepEntities = false);

// Out-of-tag text as the report table stores it: backslashes doubled, double quotes preceded by a
// backslash, EscapeHtml, apostrophes preceded by a backslash.
QString QuoteRun(const QString& run, bool keepEntities);

}  // namespace nsScopeActionReportGenerator::htmltext

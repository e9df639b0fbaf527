// The text report's buffer of object texts: each text is kept with its line end, and the buffer is due
// to be written once the object texts in it pass 2048 characters. One thread at a time.
#pragma once

#include <QString>

namespace nsScopeActionReportGenerator {

class TextPieces {
 public:
  static constexpr qsizetype kAppendAfter = 2048;

  // Adds the text and "\n"; true when the buffer is now due to be written (Take).
  bool Add(const QString& text) {
    buffer_ += text + u'\n';
    collected_ += text.size();
    return collected_ > kAppendAfter;
  }
  // The buffer, emptied, and the count started again.
  QString Take() {
    collected_ = 0;
    QString out;
    out.swap(buffer_);
    return out;
  }
  bool IsEmpty() const { return buffer_.isEmpty(); }

 private:
  QString buffer_;
  qsizetype collected_ = 0;
};

}  // namespace nsScopeActionReportGenerator

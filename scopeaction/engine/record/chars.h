// A text's characters with a null after them, for the document calls that take such a pointer.
#pragma once

#include <QString>

namespace nsScopeActionData::record_text {

// QString::utf16() ends a literal's characters in a null by copying them into the very string it is
// asked of, const as that string is: node threads handed one shared name would free one another's
// copies. A string without a buffer of its own is copied here instead, into one the call owns; the
// pointer holds for the full expression the object is made in.
class W {
 public:
  explicit W(const QString& text) {
    if (text.data_ptr().isMutable()) {
      chars_ = reinterpret_cast<const char16_t*>(text.utf16());
    } else {
      own_ = text;
      chars_ = reinterpret_cast<const char16_t*>(own_.utf16());
    }
  }
  W(const W&) = delete;
  W& operator=(const W&) = delete;
  operator const char16_t*() const { return chars_; }

 private:
  QString own_;
  const char16_t* chars_ = nullptr;
};

}  // namespace nsScopeActionData::record_text

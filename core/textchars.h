// A text's characters with a null after them, for the calls that take such a pointer.
#pragma once

#include <QString>

namespace CoreObjects {

// QString::utf16() ends a literal's characters in a null by copying them into the very string it is
// asked of, const as that string is: threads handed one shared literal would free one another's
// copies. A string without a buffer of its own is copied here instead, into one the object owns; the
// pointer holds for the full expression the object is made in (or while a named object lives).
// Through `...` or a `?:` pass c_str(): the object itself is neither a pointer nor copyable.
class TextChars {
 public:
  explicit TextChars(const QString& text) {
    if (text.data_ptr().isMutable()) {
      chars_ = reinterpret_cast<const char16_t*>(text.utf16());
    } else {
      own_ = text;
      chars_ = reinterpret_cast<const char16_t*>(own_.utf16());
    }
  }
  TextChars(const TextChars&) = delete;
  TextChars& operator=(const TextChars&) = delete;
  operator const char16_t*() const { return chars_; }
  const char16_t* c_str() const { return chars_; }

 private:
  QString own_;
  const char16_t* chars_ = nullptr;
};

}  // namespace CoreObjects

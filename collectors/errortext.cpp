#include "collectors/errortext.h"

#include <algorithm>

#include "core/retcode.h"
#include "platform/text/format.h"
#include "platform/win32/messages.h"

namespace kes::collectors {
namespace {

void TrimLineBreak(std::u16string& text) {
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
}

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::u16string SystemMessageText(DWORD code) {
  std::u16string text = win32::systemMessage(code);
  // Only the closing period goes: some texts end without one, and their last letter stays.
  TrimLineBreak(text);
  if (!text.empty() && text.back() == u'.') text.pop_back();
  return text;
}

std::u16string FormatErrorText(DWORD code) {
  const std::u16string message = SystemMessageText(code);
  std::u16string text = text::formatW(u"Error #%u", code);
  text += message.empty() ? u" - Unidentified error." : u": " + message;
  std::replace_if(text.begin(), text.end(), [](char16_t c) { return c == u'\r' || c == u'\n'; }, u' ');
  RemoveNonPrintable(text);
  return text;
}

void RemoveNonPrintable(std::u16string& text) { std::erase_if(text, IsControl); }

std::u16string FormatResultCodeText(LONG code) {
  std::u16string text;
  if (code < 0) {
    const auto bits = static_cast<DWORD>(code);
    if (((bits >> 16) & 0x1FFF) == 7) {
      text = win32::systemMessage(bits);
      if (text.empty()) text = win32::systemMessage(bits & 0xFFFF);
      if (text.empty()) text = text::formatW(u"Error %ld", code);
    } else {
      FormatHResultText(text, code);
      TrimLineBreak(text);
      if (text.empty() || text == u"Unspecified error") text = text::formatW(u"Error %X", bits);
    }
  } else {
    text = FormatErrorText(static_cast<DWORD>(code));
  }
  RemoveNonPrintable(text);
  return text;
}

}  // namespace kes::collectors

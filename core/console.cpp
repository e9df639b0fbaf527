#include "core/console.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"

namespace {

constexpr qsizetype kMaxPostedChars = 255;
constexpr std::size_t kMaxNarrowBytes = 254;

std::mutex gReceiverLock;
std::shared_ptr<const ConsoleReceiver> gReceiver;

void Deliver(UINT level, const std::string& text) {
  if (text.empty()) return;
  std::shared_ptr<const ConsoleReceiver> receiver;
  {
    std::lock_guard lock(gReceiverLock);
    receiver = gReceiver;
  }
  if (receiver) (*receiver)(level, text);
}

// Cuts at a character boundary so the text stays valid UTF-8.
void SendNarrow(UINT level, const std::u16string& wide) {
  std::string text = kes::text::toUtf8(wide);
  if (text.size() > kMaxNarrowBytes) {
    std::size_t cut = kMaxNarrowBytes - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  Deliver(level, text);
}

}  // namespace

void SetConsoleReceiver(ConsoleReceiver receiver) {
  auto shared = receiver ? std::make_shared<const ConsoleReceiver>(std::move(receiver)) : nullptr;
  std::lock_guard lock(gReceiverLock);
  gReceiver = std::move(shared);
}

void PostConsoleMessage(UINT level, const QString& text) {
  const QString posted = text.size() > kMaxPostedChars ? text.left(kMaxPostedChars - 3) + "..." : text;
  Deliver(level, posted.toStdString());
}

void SendConsoleMessage(UINT level, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = kes::text::vformatW(format, args);
  va_end(args);
  PostConsoleMessage(level, kes::text::toQString(text));
}

void SendConsoleMsg(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = kes::text::vformatW(format, args);
  va_end(args);
  SendNarrow(MB_ICONINFORMATION, text);
}

void SendConsoleMsgLevel(int code, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::u16string text = kes::text::vformatW(format, args);
  va_end(args);
  SendNarrow(code == 0 ? MB_ICONINFORMATION : code == 1 ? MB_ICONWARNING : MB_ICONERROR, text);
}

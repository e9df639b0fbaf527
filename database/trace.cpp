#include "database/trace.h"

#include <cstdarg>
#include <mutex>

#include "platform/text/format.h"

namespace KestravaDL {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

}  // namespace

void DebugTrace(const char16_t* format, ...) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (!Sink()) return;
  va_list args;
  va_start(args, format);
  const std::u16string line = kes::text::vformatW(format, args);
  va_end(args);
  Sink()(line);
}

TraceSink SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::swap(Sink(), sink);
  return sink;
}

}  // namespace KestravaDL

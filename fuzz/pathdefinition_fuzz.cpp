// Feeds arbitrary text to the path definition parser of KesBase's file and registry children; what it
// accepts must write back to a text that reads as the same definition.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "outside/kesbase/objects/childobjects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  KesPathDefinition definition;
  if (!ParsePathDefinition(text, definition)) {
    if (!(definition == KesPathDefinition{})) std::abort();
    return 0;
  }
  if (definition.path.isEmpty() || definition.display.isEmpty()) std::abort();
  KesPathDefinition again;
  if (!ParsePathDefinition(MakePathDefinition(definition), again) || !(again == definition)) std::abort();
  return 0;
}

#include "outside/kesuiext/uiextbase.h"

namespace UIExtbase {

IconHandle LoadIconEx(int resource, int size) { return {resource, size}; }

void DestroyIcon(IconHandle& icon) { icon = {}; }

void PlaySoundEx(int) {}

}  // namespace UIExtbase

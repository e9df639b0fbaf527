// KesUIExt's small helpers the programs call: icons by resource number and the notification sounds.
// There are no icon resources or sound devices here; the handles only carry what was asked for, so
// callers keep their load-and-destroy pairs. Thread-safe.
#pragma once

namespace UIExtbase {

struct IconHandle {
  int resource = 0;  // 0: no icon
  int size = 0;
  explicit operator bool() const { return resource != 0; }
};

// The program's icon resource at size x size pixels.
IconHandle LoadIconEx(int resource, int size);
void DestroyIcon(IconHandle& icon);
// A notification sound of that number; silent here (no sound device).
void PlaySoundEx(int sound);

}  // namespace UIExtbase

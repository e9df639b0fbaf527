// Test support: a folder of a drive that every check fromWindowsPath makes finds in place, and every use
// after a check finds swapped for a link to a folder outside the root, as someone racing the checks would
// leave it. With `after`, only the uses after checks of paths at or below it, or with FromTheFirstOn those
// after every check from the first of them on. One at a time; the folder is put back when the object goes.
#pragma once

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/fs/winpath.h"

namespace kes::testing {

class SwapAfterCheck {
 public:
  enum class Uses { AfterThoseChecks, FromTheFirstOn };
  SwapAfterCheck(std::filesystem::path folder, std::filesystem::path outside, std::filesystem::path after = {},
                 Uses uses = Uses::AfterThoseChecks) {
    const std::lock_guard lock(state().mutex);
    state().folder = std::move(folder);
    state().outside = std::move(outside);
    state().after = std::move(after);
    state().swapped = false;
    state().uses = uses;
    state().armed = state().after.empty();
    state().swaps = 0;
    fs::observeMapping(&observe);
  }
  ~SwapAfterCheck() {
    fs::observeMapping(nullptr);
    const std::lock_guard lock(state().mutex);
    putBack();
  }
  SwapAfterCheck(const SwapAfterCheck&) = delete;
  SwapAfterCheck& operator=(const SwapAfterCheck&) = delete;

  // Swaps the link in now, as after a check.
  void swap() {
    const std::lock_guard lock(state().mutex);
    swapIn();
  }
  // How many times a use could have followed the link.
  static int swaps() {
    const std::lock_guard lock(state().mutex);
    return state().swaps;
  }

 private:
  struct State {
    std::mutex mutex;
    std::filesystem::path folder, outside, after;
    bool swapped = false;
    Uses uses = Uses::AfterThoseChecks;
    bool armed = false;  // swapped after every check from now on
    int swaps = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::filesystem::path stash() { return state().folder.string() + ".checked"; }
  static void swapIn() {
    std::error_code ec;
    if (state().swapped || !std::filesystem::is_directory(std::filesystem::symlink_status(state().folder, ec))) return;
    std::filesystem::rename(state().folder, stash(), ec);
    if (ec) return;
    std::filesystem::create_directory_symlink(state().outside, state().folder, ec);
    state().swapped = true;
    ++state().swaps;
  }
  static void putBack() {
    if (!state().swapped) return;
    std::error_code ec;
    std::filesystem::remove(state().folder, ec);
    std::filesystem::rename(stash(), state().folder, ec);
    state().swapped = false;
  }
  static void observe(fs::MappingStep step, const std::filesystem::path& mapped) {
    const std::lock_guard lock(state().mutex);
    if (step == fs::MappingStep::Checking) {
      putBack();
      return;
    }
    const bool those = !mapped.lexically_relative(state().after).string().starts_with("..");
    if (those && state().uses == Uses::FromTheFirstOn) state().armed = true;
    if (state().armed || those) swapIn();
  }
};

}  // namespace kes::testing

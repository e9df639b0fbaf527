// Test support for the definition classes: in-memory KesDOG documents, text round trips, captured console
// messages and a locale whose decimal separator is a comma.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "outside/kesdog/kesdog.h"

namespace kes::testing {

inline const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// A new empty document in memory, open for writing.
inline std::unique_ptr<KesDOG> NewDocument() {
  auto document = std::make_unique<KesDOG>();
  KESDOG_INIT init;
  init.mode = 1;
  EXPECT_EQ(document->InitializeWrite(init), 0u);
  return document;
}

// The document written out as text and read back, as a file would be.
inline std::unique_ptr<KesDOG> Reread(const KesDOG& document) {
  auto copy = std::make_unique<KesDOG>();
  EXPECT_EQ(copy->InitializeReadXMLstring(W(document.GetXMLstring(0, 1))), 0u);
  return copy;
}

inline std::unique_ptr<KesDOG> Parse(const QString& xml) {
  auto document = std::make_unique<KesDOG>();
  EXPECT_EQ(document->InitializeReadXMLstring(W(xml)), 0u) << xml.toStdString();
  return document;
}

// The first element of that name under parent (the root for 0); the handle stays open.
inline LONG Child(KesDOG& document, const char16_t* name, LONG parent = 0) {
  LONG handle = 0;
  EXPECT_TRUE(document.GetObjectW(&handle, name, parent, 0)) << QString::fromUtf16(name).toStdString();
  return handle;
}

// Console messages posted while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleReceiver([this](UINT level, const std::string& text) { messages.emplace_back(level, text); });
  }
  ~ConsoleCapture() { SetConsoleReceiver(nullptr); }
  std::vector<std::pair<UINT, std::string>> messages;
};

// Switches LC_NUMERIC to a German locale and back to "C" when it ends. The machines carry only C.UTF-8, so
// the locale is built once into the build folder (KES_TEST_LOCALE_DIR) and shared by later tests. Active()
// is false when it cannot be built.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    const std::filesystem::path folder = KES_TEST_LOCALE_DIR;
    if (!std::filesystem::exists(folder / "de_DE.UTF-8") && !Build(folder)) return;
    ::setenv("LOCPATH", folder.c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
  }
  bool Active() const { return active_; }

 private:
  // Builds into a folder of its own and renames it into place, so tests building at once never see half a
  // locale.
  static bool Build(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    std::string pattern = folder.string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return false;
    const std::filesystem::path staging = pattern;
    const std::string command =
        "localedef -i de_DE -c -f UTF-8 '" + (staging / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    const bool built = std::system(command.c_str()) == 0;
    if (!built || std::rename(staging.c_str(), folder.c_str()) != 0) std::filesystem::remove_all(staging, ec);
    return std::filesystem::exists(folder / "de_DE.UTF-8");
  }

  bool active_ = false;
};

}  // namespace kes::testing

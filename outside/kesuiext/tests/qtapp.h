// Test support: the one QApplication of a widget test process (offscreen through CTest's environment).
// It is never destroyed: at exit, Qt's own globals may already be gone.
#pragma once

#include <QApplication>

namespace kes::testing {

inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace kes::testing

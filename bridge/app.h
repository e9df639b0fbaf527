// Bridgewright's application: one device action taken from the command line, on the computer this
// process serves (KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT), as the account its starter registered it with.
// No window and no message loop: InitInstance does the work and ExitInstance gives the Win32 code the
// process ends with. Single-threaded.
#pragma once

#include <string>

#include "platform/win32/types.h"

class CBridgewrightApp {
 public:
  explicit CBridgewrightApp(std::u16string commandLine) : commandLine_(std::move(commandLine)) {}

  // Always false: there is no message loop to run. A bad command line prints the usage line and sets 87
  // before any store is opened.
  bool InitInstance();
  // The result: 0, or the Win32 code of the command line or the device operation.
  DWORD ExitInstance() const { return result_; }

 private:
  std::u16string commandLine_;
  DWORD result_ = 0;
};

// Kescmn's module state: the central-server client and the central-services record the host hands it,
// for the tools to read. A splash screen is not shown here, so hiding it does nothing. Thread-safe.
#pragma once

class IKesCentral;
namespace Services::KCoS {
class IKCoS;
}

class CKescmnModule {
 public:
  static void SetCentralServerPointer(IKesCentral* central);
  static IKesCentral* GetCentralServerPointer();
  static void SetGlobalIKCoS(Services::KCoS::IKCoS* record);
  static Services::KCoS::IKCoS* GetGlobalIKCoS();
};

class CSplashWndEx {
 public:
  static void HideSplashScreen(int) {}
};

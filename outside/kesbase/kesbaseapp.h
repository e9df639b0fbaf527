// KesBase's application object: the option record the hosts hand it, the module's start and end, and
// its registry key. The record is read and written whole under one lock, so a reader never sees a mix of
// two writes. Thread-safe.
#pragma once

#include <QString>

#include "platform/registry/registry.h"
#include "platform/win32/types.h"

// The options of the library, 21 words in this order, as the constructor sets them. The settings key
// that fills each word, where one does, follows its name.
struct KESBASE_OPTIONS {
  void* application = nullptr;        // 1: the host's application object
  int iconResource = 0;               // 2: the host's icon
  QString appName;                    // 3: "AppDName"
  QString dataFolder;                 // 4: "DataDir"
  QString outputFolder;               // 5: "OutDataDir", the reports' fall-back folder
  QString centralDataFolder;          // 6: "CDRDir", central setting 104
  int testConnectivity = 1;           // 7: "TestCon"
  int connectivityTimeoutMs = 3000;   // 8: "TestConTO"
  DWORD communicationPort = 0;        // 9: "ComPort", 16 bits; 0 is the default port
  int noDirectory = 0;                // 10: "NoAD"
  int reserved11 = 1;                 // 11: carried for the hosts, read by no one
  int noDirectorySort = 0;            // 12: "NoADSort"
  int autoInstallAgent = 1;           // 13: "agt_AutoI"
  int autoUpdateAgent = 1;            // 14: "agt_AutoU"
  int promptInstallAgent = 1;         // 15: "agt_PromptI"
  int promptUpdateAgent = 0;          // 16: "agt_PromptU"
  int promptAltCredentials = 1;       // 17: "AutoACPrompt"
  int noIPNameResolution = 0;         // 18: "AC_NoIPNameRes"
  int dfsDetection = 0;               // 19: "DFSdetect"
  int tsPathDetection = 0;            // 20: "TSPathdetect"
  int envVarResolution = 0;           // 21: "EnvVarResT"

  static constexpr WORD kDefaultAgentPort = 21158;
  // The agent's TCP port: word 9, or 21158 when it is 0.
  WORD AgentPort() const;

  bool operator==(const KESBASE_OPTIONS&) const = default;
};

class CKesBaseApp {
 public:
  static void GetKesBaseOptions(KESBASE_OPTIONS& options);
  static void SetKesBaseOptions(const KESBASE_OPTIONS& options);
  // A copy of the record.
  static KESBASE_OPTIONS m_KesBaseOptions();

  // Stores the data, output and central data folders in the record. `reserved` is 1. Returns 1.
  static BOOL InitializeModule(const QString& dataFolder, const QString& outputFolder,
                               const QString& centralDataFolder, int reserved);
  // The record back to its defaults.
  static void uninitializeModule();

  // The application's key, HKEY_CURRENT_USER\Software\Halbrook Systems\Kestrava v8, opened for writing
  // (created when missing); a null key on failure, with the Win32 code as the thread's last error.
  static kes::registry::Key GetAppRegKey();
};

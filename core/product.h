// The product's constant texts, shared by every program of the system.
#pragma once

namespace kes::product {

inline constexpr char16_t kCustomActionsFolder[] = u"Custom Actions v8";
inline constexpr char16_t kCustomControlsFolder[] = u"Custom Controls";
inline constexpr char16_t kScopeActionsFolder[] = u"Riruz Ivaredu d8";
inline constexpr char16_t kScopeActionTemplatesFolder[] = u"Scope Actions Templates";
inline constexpr char16_t kReportsFolder[] = u"Riruz Ivaredu d8\\Reports";
inline constexpr char16_t kScopeActionLogsFolder[] = u"Riruz Ivaredu d8\\Logs";
inline constexpr char16_t kHelpFile[] = u"Kestrava.chm";
inline constexpr char16_t kProductName[] = u"Kestrava";
inline constexpr char16_t kAgentRegistryKey[] = u"Agentwright";
inline constexpr char16_t kAgentServiceName[] = u"Agentwright";
inline constexpr char16_t kAgentServiceDisplayName[] = u"Kestrava Service v8";
inline constexpr char16_t kCompanyName[] = u"Halbrook Systems";  // first level of the profile key
inline constexpr char16_t kProductKeyName[] = u"Kestrava v8";    // second level of the profile key
inline constexpr char16_t kHomePageUrl[] = u"https://www.halbrook-systems.example/";
inline constexpr char16_t kQuoteRequestUrl[] = u"https://www.halbrook-systems.example/quote";
inline constexpr char16_t kSupportUrl[] = u"https://www.halbrook-systems.example/support";
inline constexpr char16_t kForumUrl[] = u"https://www.halbrook-systems.example/forum";
inline constexpr char16_t kUpdateCheckUrl[] = u"https://www.halbrook-systems.example/update";
inline constexpr char16_t kToolsGuideUrl[] = u"https://www.halbrook-systems.example/guides/tools";
inline constexpr char16_t kScopeActionsGuideUrl[] = u"https://www.halbrook-systems.example/guides/scope-actions";
inline constexpr char16_t kAgentGuideUrl[] = u"https://www.halbrook-systems.example/guides/agent";
inline constexpr char16_t kRemoteControlGuideUrl[] = u"https://www.halbrook-systems.example/guides/remote-control";
inline constexpr char16_t kApplicationName[] = u"Kestrava";
inline constexpr char16_t kScopeActionWorker[] = u"Scopewright";
inline constexpr char16_t kToolsProgram[] = u"Toolwright.exe";
inline constexpr char16_t kRemoteControlName[] = u"Kestrava Remote Control";
inline constexpr char16_t kRemoteControlVersionName[] = u"Kestrava Remote Control v8";
inline constexpr char16_t kRemoteAssistanceExtension[] = u".khp8";
inline constexpr char16_t kRemoteAssistanceFileType[] = u"KestrAVA.RemoteAssistance.File.V8";
inline constexpr char16_t kRemoteControlServer[] = u"KestaRMS";
inline constexpr char16_t kControlPanelApplet[] = u"KesCPL";
inline constexpr char16_t kRemoteControlClient[] = u"KestaRMC";
inline constexpr char16_t kVersionMajor[] = u"8";
inline constexpr char16_t kVersionMinor[] = u"01";
inline constexpr char16_t kVersionRevision[] = u"04";
inline constexpr char16_t kVersionBuild[] = u"3300";

// 1 for displays of 8 bits per pixel or fewer, else 2; there is no such display here.
inline constexpr int kColourDepthClass = 2;

}  // namespace kes::product

#include <array>
#include <atomic>

#include "core/retcode.h"
#include "platform/text/format.h"
#include "platform/win32/messages.h"

namespace {

constexpr int kFirstCustomCode = 15001;
constexpr int kCustomCodes = 152;

struct CustomText {
  int code;
  const char16_t* text;
};

constexpr CustomText kCustomTexts[] = {
    {15001, u"The Kestrava remote agent failed to understand the request. The remote machine might be running a "
            u"different version and needs to be updated..."},
    {15002, u"The remote machine failed to authenticate your identity via SSPI (Security Support Provider "
            u"Interface). Review the Console window for further information."},
    {15100, u"Failed to query the remote machine's system root path. Make sure that the 'ADMIN$' system share is "
            u"available on that machine."},
    {15101, u"One or more Kestrava files could not be found. You may need to re-install Kestrava."},
    {15102, u"The target machine has been protected against the installation of Kestrava Agents..."},
    {15103, u"The target machine has been protected against the update of Kestrava Agents..."},
    {15104, u"This machine has a invalid version of Kestrava GINA activated. "},
    {15105, u"The Kestrava Agents are not installed on the machine."},
    {15106, u"Failed to update one or more agent file(s). The requested operation cannot be performed on a file "
            u"with a user-mapped section open.\nThis error usually occurs if the Event Viewer is opened on the "
            u"target machine. Close the Event Viewer and try again..."},
    {15107, u"Remote Agent as been marked for deletion..."},
    {15108, u"The remote machine is equipped with a version of Microsoft Internet Explorer not supported by the "
            u"Kestrava Agents. Please install Microsoft Internet Explorer 4 or later on the remote machine and try "
            u"again."},
    {15109, u"The Kestrava Agents installed on the remote machine are a different version and need to be updated."},
    {15110, u"The Kestrava Agents installed on the remote machine are using a different communication port ID."},
    {15111, u"The KesRMHook.dll is locked and cannot be updated at this time. Please wait some time and try again. "
            u"If the problem persists, log off the console user from the remote machine and try again."},
    {15112, u"The remote file system access check has failed.  The 'File Sharing Network Service' may be turned "
            u"off on the remote machine. Validate ADMIN$ share access and try again..."},
    {15150, u"Kestrava cannot auto-detect the logged-in computer(s) of this user because the user's account is not "
            u"configured with the required settings to activate auto-detection."},
    {15151, u"The Remote Registry Service on the target machine is not started. The operation cannot continue. "
            u"Restart the Remote Registry Service on the target machine and try again..."},
    {15152, u"The computer object has been defined using its IP address. Kestrava cannot validate IP setting "
            u"changes in such configuration.\nOpen the object's properties and modify its IP address manually to "
            u"validate setting changes..."},
};

std::array<std::atomic<RetcodeFormatter>, 256>& Formatters() {
  static std::array<std::atomic<RetcodeFormatter>, 256> table{};
  return table;
}

void RemoveFinal(std::u16string& s, char16_t c) {
  if (!s.empty() && s.back() == c) s.pop_back();
}

}  // namespace

void SetRetcodeFormatter(std::uint8_t kind, RetcodeFormatter formatter) { Formatters()[kind].store(formatter); }

std::u16string GetCustomErrorText(int offset) {
  if (offset < 0 || offset >= kCustomCodes) return {};
  for (const CustomText& t : kCustomTexts)
    if (t.code == kFirstCustomCode + offset) return t.text;
  return {};
}

const char16_t* FormatSystemErrorText(std::u16string& out, std::uint32_t code) {
  out.clear();
  const std::int64_t offset = static_cast<std::int64_t>(code) - kFirstCustomCode;
  if (offset >= 0 && offset < kCustomCodes) out = GetCustomErrorText(static_cast<int>(offset));
  if (out.empty()) {
    std::u16string system = kes::win32::systemMessage(code);
    if (system.size() >= 3) out = std::move(system);
  }
  return out.c_str();
}

const char16_t* FormatHResultText(std::u16string& out, HRESULT hr) {
  out.clear();
  const auto bits = static_cast<std::uint32_t>(hr);
  if (hr >= 0) return FormatSystemErrorText(out, bits);
  if ((bits & 0x1FFF0000u) == 0x00070000u) return FormatSystemErrorText(out, bits & 0xFFFFu);
  out = kes::win32::systemMessage(bits);
  RemoveFinal(out, u'\n');
  RemoveFinal(out, u'\r');
  if (out.empty()) {
    if (bits >= 0x80040200u && bits <= 0x8004FFFFu)
      out = kes::text::formatW(u"IDispatch error #%d", static_cast<int>(bits - 0x80040200u));
    else
      out = kes::text::formatW(u"Unknown error 0x%0lX", bits);
  }
  return out.c_str();
}

const char16_t* FormatRetcodeMessage(std::u16string& out, retcode rc) {
  out.clear();
  if (RetcodeFormatter f = Formatters()[rc.GetKind()].load()) out = f(rc);
  if (out.empty()) {
    const auto low = static_cast<std::uint32_t>(rc.GetCode());
    if (rc.GetKind() == RCK_HRESULT)
      FormatHResultText(out, static_cast<HRESULT>(low));
    else
      FormatSystemErrorText(out, low);
  }
  if (out.empty()) out = u"unknown error";
  RemoveFinal(out, u'\n');
  if (!rc.GetText().empty()) out += u"\n" + rc.GetText();
  return out.c_str();
}

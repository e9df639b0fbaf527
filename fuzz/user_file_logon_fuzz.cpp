// Reads arbitrary bytes as gss-ntlmssp's user file when a central-server client looks up the account it
// logs on as ("KESTRAVA\SRV01$"): an account found is that one, and its password holds no line break.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/protocol/client.h"
#include "core/textutil.h"

namespace {

struct File {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kes-fuzz-user-file-" + std::to_string(::getpid()));
  File() { ::setenv("NTLM_USER_FILE", path.c_str(), 1); }
  ~File() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const File file;
  std::ofstream(file.path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
  kes::agent::AgentLogon logon;
  if (!kes::agent::UserFileLogon(u"KESTRAVA", u"SRV01$", logon)) return 0;
  if (!CoreObjects::EqualsNoCaseW(logon.user, u"KESTRAVA\\SRV01$")) std::abort();
  if (logon.password.find(u'\n') != std::u16string::npos) std::abort();
  return 0;
}

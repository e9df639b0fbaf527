#include "platform/registry/seed.h"

#include "platform/fs/beneath.h"
#include "platform/fs/hostnames.h"
#include "platform/fs/root.h"
#include "platform/registry/store.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view baseRegistry;
}

namespace kes::registry {
namespace {

constexpr std::u16string_view kComputerNameKey = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName";
constexpr std::u16string_view kTcpipKey = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

RegValueLine text(std::u16string_view name, std::u16string_view value) {
  RegValueLine line;
  line.name = name;
  line.value = Value::string(value);
  return line;
}

// Active and pending forms of each name start out the same.
std::vector<RegSection> nameSections(const fs::HostNames& names) {
  std::vector<RegSection> sections(3);
  sections[0].path = std::u16string(kComputerNameKey) + u"\\ComputerName";
  sections[0].values = {text(u"ComputerName", names.netbios)};
  sections[1].path = std::u16string(kComputerNameKey) + u"\\ActiveComputerName";
  sections[1].values = {text(u"ComputerName", names.netbios)};
  sections[2].path = kTcpipKey;
  sections[2].values = {text(u"Hostname", names.hostname), text(u"NV Hostname", names.hostname),
                        text(u"Domain", names.dnsDomain), text(u"NV Domain", names.dnsDomain)};
  return sections;
}

// Seeds belong to no logged-on user: their HKEY_CURRENT_USER is the default user's hive.
constexpr std::u16string_view kSeedUser = u".DEFAULT";

DWORD applyText(Store& store, std::u16string_view regText) {
  std::vector<RegSection> sections;
  if (parseRegText(regText, sections)) return ERROR_FILE_CORRUPT;
  int line = 0;
  return store.apply(sections, line, kSeedUser);
}

}  // namespace

DWORD seedStore(Store& store, const std::filesystem::path& machineRoot) {
  if (const DWORD err = applyText(store, text::toUtf16(embedded::baseRegistry))) return err;

  const std::u16string folderName = text::toUtf16(machineRoot.filename().string());
  fs::HostNames names;
  if (fs::isLocalHost(folderName)) {
    names = fs::linuxHostNames();
  } else {
    names.netbios = text::toUpper(folderName);
    names.hostname = folderName;
  }
  int line = 0;
  if (const DWORD err = store.apply(nameSections(names), line, kSeedUser)) return err;

  // A computer may have no seed; one that is there but cannot be read whole makes no store.
  std::string bytes;
  const DWORD read = fs::readMappedFile(machineRoot / "seed" / "registry.reg", bytes);
  if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
  if (read) return ERROR_READ_FAULT;
  std::u16string regText;
  if (decodeRegFile(bytes, regText)) return ERROR_FILE_CORRUPT;
  const DWORD err = applyText(store, regText);
  return err == ERROR_FILE_CORRUPT || err == ERROR_INVALID_PARAMETER ? ERROR_FILE_CORRUPT : err;
}

}  // namespace kes::registry

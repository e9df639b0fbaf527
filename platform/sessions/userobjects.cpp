#include "platform/sessions/userobjects.h"

#include <string>

#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view userObjectsSeed;
}

namespace kes::sessions {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kObjectColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"dacl", ColumnType::Bytes},
};
constexpr Table kTables[] = {{"userobject", kObjectColumns}};
constexpr Facility kFacility{"userobjects", 1, kTables};

constexpr DWORD kInvalidAcl = 1336;  // ERROR_INVALID_ACL
constexpr std::size_t kAclHeader = 8;
constexpr std::size_t kMaxAcl = 0xFFFF;

std::uint16_t Word(std::span<const BYTE> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

DWORD FindObject(Transaction& tx, std::u16string_view object, std::vector<BYTE>& out, bool& present) {
  Statement q = tx.prepare("SELECT dacl FROM userobject WHERE name = ?");
  q.bind(1, object);
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_NOT_FOUND;
  present = !q.isNull(0);
  out = present ? q.blob(0) : std::vector<BYTE>{};
  return q.run();
}

}  // namespace

bool IsWellFormedAcl(std::span<const BYTE> acl) {
  if (acl.size() < kAclHeader || acl.size() > kMaxAcl) return false;
  if ((acl[0] != 2 && acl[0] != 4) || Word(acl, 2) != acl.size()) return false;
  std::size_t at = kAclHeader;
  for (std::uint16_t n = Word(acl, 4); n > 0; --n) {
    if (acl.size() - at < 4) return false;
    const std::uint16_t size = Word(acl, at + 2);
    if (size < 4 || size > acl.size() - at) return false;
    at += size;
  }
  return at == acl.size();
}

const Facility& userObjectsFacility() { return machine::seededFacility<kFacility, embedded::userObjectsSeed>(); }

DWORD UserObjects::dacl(std::u16string_view object, std::vector<BYTE>& out, bool& present) const {
  out.clear();
  present = false;
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (const DWORD err = machine_.prepareToRead(userObjectsFacility())) return err;
  return machine_.read(userObjectsFacility(), "GetUserObjectSecurity", object,
                       [&](Transaction& tx) -> DWORD { return FindObject(tx, object, out, present); });
}

DWORD UserObjects::setDacl(std::u16string_view object, std::span<const BYTE> acl) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!IsWellFormedAcl(acl)) return kInvalidAcl;
  if (const DWORD err = machine_.prepare(userObjectsFacility())) return err;
  const std::u16string entries = text::toUtf16(std::to_string(Word(acl, 4)));
  return machine_.write(userObjectsFacility(), "SetUserObjectSecurity", object, {{u"entries", entries}},
                        [&](Transaction& tx) -> DWORD {
                          std::vector<BYTE> old;
                          bool present = false;
                          if (const DWORD err = FindObject(tx, object, old, present)) return err;
                          return tx.prepare("UPDATE userobject SET dacl = ? WHERE name = ?")
                              .bindBlob(1, acl)
                              .bind(2, object)
                              .run();
                        });
}

}  // namespace kes::sessions

#include "outside/kesbase/objects/credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "core/folders.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/pendingfile.h"
#include "outside/kesbase/widetext.h"
#include "platform/directory/directory.h"
#include "platform/fs/beneath.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/win32/security.h"

namespace KesCredentials {

namespace {

constexpr std::string_view kStoreMagic = "KCS1";
constexpr std::string_view kLegacyFileMagic = "KAC1";
constexpr std::string_view kFileMagic = "KAC2";
constexpr std::size_t kKeyBytes = SHA256_DIGEST_LENGTH;
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::uint32_t kMaxCredentials = 4096;
constexpr std::uint32_t kMaxTextUnits = 32767;

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool getU32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

void putText(std::string& out, const QString& text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  for (const QChar c : text) {
    out.push_back(static_cast<char>(c.unicode() & 0xFF));
    out.push_back(static_cast<char>(c.unicode() >> 8));
  }
}

bool getText(std::string_view& in, QString& text) {
  std::uint32_t units = 0;
  if (!getU32(in, units) || units > kMaxTextUnits || in.size() / 2 < units) return false;
  std::u16string wide(units, u'\0');
  for (std::uint32_t i = 0; i < units; ++i)
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(in[2 * i]) |
                                    (static_cast<unsigned char>(in[2 * i + 1]) << 8));
  in.remove_prefix(2 * static_cast<std::size_t>(units));
  text = kesbase::ToQString(wide);
  return true;
}

// Files of the first format were keyed by a hash of names anyone knows; one is read once, then written
// again under the account's own key.
void legacyKey(unsigned char key[kKeyBytes]) {
  const std::string seed = "Kestrava alternate credentials|" + kes::text::toUtf8(kes::fs::computerName()) + "|" +
                           kes::text::toUtf8(kes::fs::userName());
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), key);
}

// The account's key lies in its own application-data folder on this computer, whatever folder the options
// give the store, so neither a store kept in a shared folder nor a copy of it carries its key.
DWORD keyPath(std::filesystem::path& out) {
  const kes::fs::PathResult mapped = MapWindowsPath(GetSpecialFolder(u"Kestrava") + u"\\KesAltCreds.key");
  if (!mapped) return mapped.error;
  out = mapped.path;
  return ERROR_SUCCESS;
}

// ERROR_FILE_NOT_FOUND when there is no key; ERROR_FILE_CORRUPT for a file that is no key of this account.
DWORD readKey(const std::filesystem::path& path, unsigned char key[kKeyBytes]) {
  int fd = -1;
  if (const DWORD rc = kes::fs::openHostPath(path, O_RDONLY | O_NOFOLLOW, 0, fd))
    return rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc;
  struct stat st {};
  DWORD result = ERROR_FILE_CORRUPT;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size == static_cast<off_t>(kKeyBytes)) {
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::size_t got = 0;
    while (got < kKeyBytes) {
      const ssize_t n = ::read(fd, key + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == kKeyBytes) result = ERROR_SUCCESS;
  }
  ::close(fd);
  if (result != ERROR_SUCCESS) OPENSSL_cleanse(key, kKeyBytes);
  return result;
}

// A fresh random key, written whole to a file of mode 0600 and linked into place, so that processes making
// one at the same moment all end up with the one that landed first.
DWORD makeKey(const std::filesystem::path& path) {
  unsigned char key[kKeyBytes];
  if (RAND_bytes(key, sizeof key) != 1) return ERROR_GEN_FAILURE;
  kes::fs::FileReplacement file;
  if (const DWORD rc = file.open(path, 0600, false)) {
    OPENSSL_cleanse(key, sizeof key);
    return rc;
  }
  const bool written =
      file.write(std::string_view(reinterpret_cast<const char*>(key), sizeof key)) == ERROR_SUCCESS;
  OPENSSL_cleanse(key, sizeof key);
  if (!written) return ERROR_WRITE_FAULT;
  const DWORD placed = file.commit(false);
  return placed == ERROR_FILE_EXISTS ? ERROR_SUCCESS : placed;
}

// The account's key; with `create`, made on first use.
DWORD accountKey(bool create, unsigned char key[kKeyBytes]) {
  std::filesystem::path path;
  if (const DWORD err = keyPath(path)) return err;
  DWORD err = readKey(path, key);
  if (err == ERROR_FILE_NOT_FOUND && create) {
    if (const DWORD made = makeKey(path)) return made;
    err = readKey(path, key);
  }
  return err;
}

// AES-256-GCM: the magic, a fresh IV, the cipher text and the tag.
bool encrypt(const std::string& plain, std::string& out) {
  unsigned char key[kKeyBytes];
  if (accountKey(true, key) != ERROR_SUCCESS) return false;
  unsigned char iv[kIvBytes];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  std::string cipher(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  unsigned char tag[kTagBytes];
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  cipher.resize(static_cast<std::size_t>(n + tail));
  out.assign(kFileMagic);
  out.append(reinterpret_cast<const char*>(iv), kIvBytes);
  out += cipher;
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return true;
}

// `legacy` tells a file of the first format, which is to be written again.
bool decrypt(std::string_view file, std::string& plain, bool& legacy) {
  if (file.size() < kFileMagic.size() + kIvBytes + kTagBytes) return false;
  const std::string_view magic = file.substr(0, kFileMagic.size());
  legacy = magic == kLegacyFileMagic;
  if (!legacy && magic != kFileMagic) return false;
  file.remove_prefix(kFileMagic.size());
  const auto* iv = reinterpret_cast<const unsigned char*>(file.data());
  const std::string_view body = file.substr(kIvBytes, file.size() - kIvBytes - kTagBytes);
  std::string tag(file.substr(file.size() - kTagBytes));
  unsigned char key[kKeyBytes];
  if (legacy)
    legacyKey(key);
  else if (accountKey(false, key) != ERROR_SUCCESS)
    return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  plain.assign(body.size() + 16, '\0');
  int n = 0, tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  plain.resize(static_cast<std::size_t>(n + tail));
  return true;
}

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

QString key(const QString& name) { return name.trimmed().toUpper(); }

QString targetOf(const KESCRED_REALM& realm) {
  return key(realm.csComputer).isEmpty() ? key(realm.csDomain) : key(realm.csComputer);
}

// The process-wide store: credentials by upper-cased target, read from the file at first use.
struct Store {
  std::mutex mu;
  bool loaded = false;
  std::map<QString, KESCREDENTIALS> byTarget;
};

Store& store() {
  static Store* s = new Store;  // outlives every caller, static destructors included
  return *s;
}

DWORD storePath(std::filesystem::path& out, bool createFolder) {
  const std::u16string file = kesbase::ToWide(CKesAlternateCredentials::GetLocalizedNames());
  const std::u16string folder = file.substr(0, file.rfind(u'\\'));
  if (createFolder && !CreateDirectoryPath(folder)) return ERROR_PATH_NOT_FOUND;
  const kes::fs::PathResult mapped = MapWindowsPath(file);
  if (!mapped) return mapped.error;
  out = mapped.path;
  return ERROR_SUCCESS;
}

// Where the store lay while the library's data folder followed another profile layout; only the default
// folder moved.
std::filesystem::path oldLayoutStore() {
  if (!CKesBaseApp::m_KesBaseOptions().dataFolder.isEmpty()) return {};
  const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(
      u"C:\\Users\\" + kes::fs::userName() + u"\\AppData\\Roaming\\Kestrava\\KesAltCreds.dat");
  return mapped ? mapped.path : std::filesystem::path();
}

// What the store holds, and whether it must be written again: it was keyed by public names, or lies in the
// old layout's folder (`oldFile`, removed once the store is written in its place).
struct StoreRead {
  std::vector<KESCREDENTIALS> credentials;
  bool rewrite = false;
  std::filesystem::path oldFile;
};

// The credentials of the store file; a missing file is none.
DWORD readFile(StoreRead& out) {
  out = {};
  std::filesystem::path path;
  if (const DWORD err = storePath(path, false)) return err;
  struct stat st {};
  if (kes::fs::statHostPath(path, st, kes::fs::LastLink::Name) != ERROR_SUCCESS) {
    const std::filesystem::path old = oldLayoutStore();
    if (old.empty() || kes::fs::statHostPath(old, st, kes::fs::LastLink::Name) != ERROR_SUCCESS) return ERROR_SUCCESS;
    path = old;
    out.oldFile = old;
  }
  std::string file;
  // Gone since it was seen is none; any other failure leaves what the file holds unknown.
  if (const DWORD err = kes::fs::readMappedFile(path, file); err != ERROR_SUCCESS)
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : err;
  std::string plain;
  bool legacy = false;
  const bool opened = decrypt(file, plain, legacy);
  const DWORD result = opened ? ParseCredentialStore(plain, out.credentials) : ERROR_FILE_CORRUPT;
  wipe(plain);
  out.rewrite = result == ERROR_SUCCESS && (legacy || !out.oldFile.empty());
  return result;
}

// Readable and writable by this account alone.
DWORD writeFile(const std::vector<KESCREDENTIALS>& credentials, const std::filesystem::path& oldFile = {}) {
  std::filesystem::path path;
  if (const DWORD err = storePath(path, true)) return err;
  std::string plain = SerializeCredentialStore(credentials);
  std::string file;
  const bool ok = encrypt(plain, file);
  wipe(plain);
  if (!ok) return ERROR_GEN_FAILURE;
  const DWORD err = kesbase::WriteWholeFile(path, file, true, true);
  if (err == ERROR_SUCCESS && !oldFile.empty()) kes::fs::removeHostPath(oldFile, false);
  return err;
}

// Fills the process's store from the file, writing a file that needs it again in the new form; should
// that fail, the old file stays as it was and is read again next time.
DWORD loadFile(Store& s) {
  StoreRead read;
  const DWORD err = readFile(read);
  if (err == ERROR_SUCCESS && read.rewrite) writeFile(read.credentials, read.oldFile);
  for (KESCREDENTIALS& c : read.credentials) {
    c.iPersisted = 1;
    s.byTarget[key(c.csTarget)] = std::move(c);
  }
  return err;
}

void loadLocked(Store& s) {
  if (s.loaded) return;
  s.loaded = true;
  loadFile(s);
}

// Reads the file again under the lock, so that what other processes wrote since is kept, and writes it
// back when the change says it changed something or the file needs writing in the new form. An unreadable
// file is replaced when the change adds to it. One that only takes away leaves a file that is no store
// alone (nothing in it can be read to take out) and answers why any other could not be read.
DWORD changeFile(const std::function<bool(std::vector<KESCREDENTIALS>&)>& change, bool adds) {
  StoreRead read;
  const DWORD readError = readFile(read);
  const bool readable = readError == ERROR_SUCCESS;
  if (!readable && !adds) return readError == ERROR_FILE_CORRUPT ? ERROR_SUCCESS : readError;
  if (!readable) read = {};
  if (!change(read.credentials) && readable && !read.rewrite) return ERROR_SUCCESS;
  return writeFile(read.credentials, read.oldFile);
}

bool dropTarget(std::vector<KESCREDENTIALS>& stored, const QString& target) {
  return std::erase_if(stored, [&](const KESCREDENTIALS& o) { return key(o.csTarget) == target; }) > 0;
}

HRESULT hr(DWORD err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err); }

}  // namespace

std::string SerializeCredentialStore(const std::vector<KESCREDENTIALS>& credentials) {
  std::string out(kStoreMagic);
  putU32(out, static_cast<std::uint32_t>(credentials.size()));
  for (const KESCREDENTIALS& c : credentials) {
    for (const QString* text : {&c.csTarget, &c.csDomain, &c.csUser, &c.csPassword, &c.csComment, &c.csAccount})
      putText(out, *text);
    putU32(out, static_cast<std::uint32_t>(c.iPersisted));
  }
  return out;
}

DWORD ParseCredentialStore(std::string_view bytes, std::vector<KESCREDENTIALS>& out) {
  out.clear();
  std::uint32_t count = 0;
  if (bytes.substr(0, kStoreMagic.size()) != kStoreMagic) return ERROR_FILE_CORRUPT;
  bytes.remove_prefix(kStoreMagic.size());
  if (!getU32(bytes, count) || count > kMaxCredentials) return ERROR_FILE_CORRUPT;
  std::vector<KESCREDENTIALS> read;
  for (std::uint32_t i = 0; i < count; ++i) {
    KESCREDENTIALS c;
    std::uint32_t flag = 0;
    for (QString* text : {&c.csTarget, &c.csDomain, &c.csUser, &c.csPassword, &c.csComment, &c.csAccount})
      if (!getText(bytes, *text)) return ERROR_FILE_CORRUPT;
    if (!getU32(bytes, flag) || c.csTarget.isEmpty() || c.csUser.isEmpty()) return ERROR_FILE_CORRUPT;
    c.iPersisted = static_cast<int>(flag);
    read.push_back(std::move(c));
  }
  if (!bytes.empty()) return ERROR_FILE_CORRUPT;
  out = std::move(read);
  return ERROR_SUCCESS;
}

HRESULT CKesAlternateCredentials::AddCredential(const KESCRED_REALM& realm, const KESCREDENTIALS& credential,
                                                BOOL persist) {
  const QString target = targetOf(realm);
  if (target.isEmpty() || credential.csUser.trimmed().isEmpty()) return E_INVALIDARG;
  KESCREDENTIALS c = credential;
  c.csTarget = target;
  c.csAccount = c.csDomain.isEmpty() ? c.csUser : c.csDomain + QLatin1Char('\\') + c.csUser;
  c.iPersisted = persist ? 1 : 0;
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  s.byTarget[target] = c;
  // One kept for this process only leaves the file alone: a saved credential it hides must outlive a
  // process that ends, or dies, before it takes that one back.
  if (!persist) return S_OK;
  const DWORD err = changeFile(
      [&](std::vector<KESCREDENTIALS>& stored) {
        dropTarget(stored, target);
        stored.push_back(c);
        return true;
      },
      true);
  if (err != ERROR_SUCCESS) s.byTarget[target].iPersisted = 0;
  return hr(err);
}

HRESULT CKesAlternateCredentials::DelCredentialsForName(const QString& name) {
  const QString target = key(name);
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  s.byTarget.erase(target);
  // The file is read again whatever this process holds: its copy may be older than the file (another
  // process saved since, or a save of ours failed and left the entry there).
  return hr(changeFile([&](std::vector<KESCREDENTIALS>& stored) { return dropTarget(stored, target); }, false));
}

HRESULT CKesAlternateCredentials::ForgetProcessCredential(const QString& name) {
  const QString target = key(name);
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  // What the file keeps for the name stood behind the one forgotten, unless another process took it out.
  StoreRead read;
  const DWORD err = readFile(read);
  s.byTarget.erase(target);
  if (err != ERROR_SUCCESS) return err == ERROR_FILE_NOT_FOUND ? S_OK : hr(err);
  for (KESCREDENTIALS& c : read.credentials)
    if (key(c.csTarget) == target) {
      c.iPersisted = 1;
      s.byTarget[target] = std::move(c);
    }
  return S_OK;
}

BOOL CKesAlternateCredentials::GetCredential(const KESCRED_REALM& realm, KESCREDENTIALS& out) {
  const QString computer = key(realm.csComputer), domain = key(realm.csDomain);
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  // A domain's credential goes to a computer whose account the domain's directory holds, never on the
  // computer's word for its domain: a workgroup may bear a domain's name. The store keeps no kind, so an
  // entry under a domain's name is the domain's even for a computer of that name. A name no domain bears
  // is a workgroup's, lent on the computer's word as ever; while the directory cannot be read, no name is
  // known not to be a domain's.
  // Read only for an entry that needs it: most calls find none.
  const auto fits = [&](const QString& name) {
    if (computer.isEmpty()) return true;
    const kes::directory::DirectoryLoad directory = kes::directory::networkDirectory();
    if (!directory)
      return name == computer || directory.error == ERROR_FILE_NOT_FOUND || directory.error == ERROR_PATH_NOT_FOUND;
    const kes::directory::DirectoryDomain* d = directory.directory->domain(kesbase::ToWide(name));
    if (!d) return true;
    const kes::directory::DirectoryEntry* account =
        directory.directory->findAccount(*d, kesbase::ToWide(computer + u'$'));
    return account && account->hasClass(u"computer");
  };
  for (const QString& name : {computer, domain}) {
    if (name.isEmpty()) continue;
    const auto it = s.byTarget.find(name);
    if (it != s.byTarget.end() && fits(name)) {
      out = it->second;
      return 1;
    }
  }
  return 0;
}

std::vector<KESCREDENTIALS> CKesAlternateCredentials::GetCredentials() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  std::vector<KESCREDENTIALS> out;
  for (const auto& [name, c] : s.byTarget) out.push_back(c);
  return out;
}

KESCRED_EFFECTIVE CKesAlternateCredentials::GetEffectiveAccount(const KESCRED_REALM& realm) {
  KESCRED_EFFECTIVE out;
  KESCREDENTIALS c;
  if (GetCredential(realm, c)) {
    out.csDomain = c.csDomain;
    out.csUser = c.csUser;
    out.csTarget = c.csTarget;
    out.bAlternate = true;
    return out;
  }
  if (const kes::accounts::TokenPtr token = kes::accounts::processToken()) {
    out.csDomain = kesbase::ToQString(token->domain());
    out.csUser = kesbase::ToQString(token->name());
  }
  return out;
}

HRESULT CKesAlternateCredentials::LogonForRealm(const KESCRED_REALM& realm, kes::accounts::TokenPtr& out) {
  out.reset();
  KESCREDENTIALS c;
  if (!GetCredential(realm, c)) {
    out = kes::accounts::processToken();
    return out ? S_OK : E_ACCESSDENIED;
  }
  kes::machine::Machine machine;
  if (const DWORD err = kes::machine::Machine::open(kesbase::ToWide(realm.csComputer), machine)) return hr(err);
  const std::u16string password = kesbase::ToWide(c.csPassword);
  const DWORD err = kes::accounts::logonUser(machine, kesbase::ToWide(c.csUser), kesbase::ToWide(c.csDomain), password,
                                             LOGON32_LOGON_NETWORK, out, kes::accounts::LogonOrigin::Network);
  if (err != ERROR_SUCCESS) out.reset();
  return hr(err);
}

namespace {
QString dataFolder() {
  QString folder = CKesBaseApp::m_KesBaseOptions().dataFolder;
  if (folder.isEmpty()) folder = kesbase::ToQString(GetSpecialFolder(u"Kestrava"));
  while (folder.endsWith(QLatin1Char('\\'))) folder.chop(1);
  return folder;
}
}  // namespace

QString CKesAlternateCredentials::GetLocalizedNames() { return dataFolder() + QStringLiteral("\\KesAltCreds.dat"); }

void CKesAlternateCredentials::GetLocalizedNames(QString* folder, QString* file, QString* passPhrase) {
  if (folder) *folder = dataFolder();
  if (file) *file = QStringLiteral("KesCredentials.kcd");
  if (passPhrase) *passPhrase = QStringLiteral("Kestrava7.SavedCredentials.QuillOfHalbrook");
}

HRESULT CKesAlternateCredentials::ReloadStore() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.byTarget.clear();
  s.loaded = true;
  return hr(loadFile(s));
}

}  // namespace KesCredentials

#include "outside/kesbase/objects/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "outside/kesbase/kesbaseapp.h"
#include "platform/accounts/access.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/text/utf.h"
#include "platform/machine/clock.h"
#include "platform/tests/swap_after_check.h"
#include "platform/testing/network_root.h"

namespace {

using namespace KesCredentials;

class CredentialsTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    // Lena's account expires in June 2013.
    kes::machine::setClock(std::make_shared<kes::machine::ManualClock>(130022928000000000ull));
    CKesBaseApp::InitializeModule(QStringLiteral("C:\\KesData"), QString(), QString(), 1);
    ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  }
  void TearDown() override {
    CKesAlternateCredentials::ReloadStore();
    CKesBaseApp::uninitializeModule();
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  static KESCREDENTIALS Cred(const char* domain, const char* user, const char* password) {
    KESCREDENTIALS c;
    c.csDomain = QString::fromUtf8(domain);
    c.csUser = QString::fromUtf8(user);
    c.csPassword = QString::fromUtf8(password);
    return c;
  }
  static KESCRED_REALM Computer(const char* name, const char* domain = "KESTRAVA") {
    return {QString::fromUtf8(name), QString::fromUtf8(domain), {}};
  }
  static KESCRED_REALM Domain(const char* domain) { return {{}, QString::fromUtf8(domain), {}}; }

  std::filesystem::path StorePath() const {
    return root_ / "hosts" / "TESTHOST" / "drive_c" / "KesData" / "KesAltCreds.dat";
  }
  std::string StoreFile() const { return ReadAll(StorePath()); }
  static std::filesystem::path KeyPath() {
    return kes::fs::fromWindowsPath(u"C:\\Documents and Settings\\" + kes::fs::userName() +
                                    u"\\Application Data\\Kestrava\\KesAltCreds.key")
        .path;
  }
  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static unsigned Mode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // A store as the first format wrote it: keyed by a hash of a fixed text and the computer's and user's names.
  static std::string LegacyStore(const std::vector<KESCREDENTIALS>& credentials) {
    const std::string seed = "Kestrava alternate credentials|" + kes::text::toUtf8(kes::fs::computerName()) + "|" +
                             kes::text::toUtf8(kes::fs::userName());
    unsigned char key[SHA256_DIGEST_LENGTH], iv[12], tag[16];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), key);
    RAND_bytes(iv, sizeof iv);
    const std::string plain = SerializeCredentialStore(credentials);
    std::string cipher(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<std::size_t>(n + tail));
    return "KAC1" + std::string(reinterpret_cast<const char*>(iv), sizeof iv) + cipher +
           std::string(reinterpret_cast<const char*>(tag), sizeof tag);
  }
};

bool Contains(const std::string& bytes, const QString& text) {
  const std::string utf8 = text.toStdString();
  std::string utf16;
  for (const QChar c : text) {
    utf16.push_back(static_cast<char>(c.unicode() & 0xFF));
    utf16.push_back(static_cast<char>(c.unicode() >> 8));
  }
  return bytes.find(utf8) != std::string::npos || bytes.find(utf16) != std::string::npos;
}

TEST_F(CredentialsTest, PersistedCredentialSurvivesAReloadWithoutItsPasswordInTheFile) {
  EXPECT_EQ(CKesAlternateCredentials::GetLocalizedNames(), QStringLiteral("C:\\KesData\\KesAltCreds.dat"));
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("ws01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 1),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("SRV01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);

  const std::string file = StoreFile();
  ASSERT_FALSE(file.empty());
  for (const char* secret : {"Lena#2013", "Anna#2011", "lholm", "KESTRAVA"})
    EXPECT_FALSE(Contains(file, QString::fromUtf8(secret))) << secret;

  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  const std::vector<KESCREDENTIALS> all = CKesAlternateCredentials::GetCredentials();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].csTarget, QStringLiteral("WS01"));
  EXPECT_EQ(all[0].csAccount, QStringLiteral("KESTRAVA\\lholm"));
  EXPECT_EQ(all[0].csPassword, QStringLiteral("Lena#2013"));
  EXPECT_EQ(all[0].iPersisted, 1);

  // One registered for this process only hides the saved one here and leaves the file as it was, so that
  // the saved one outlives a process that dies before it restores it.
  const std::string saved = StoreFile();
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  KESCREDENTIALS shadow;
  ASSERT_TRUE(CKesAlternateCredentials::GetCredential(Computer("WS01"), shadow));
  EXPECT_EQ(shadow.csUser, QStringLiteral("anna"));
  EXPECT_EQ(shadow.iPersisted, 0);
  EXPECT_EQ(StoreFile(), saved);
  // Taking the process's one back brings the saved one up again, the file untouched.
  ASSERT_EQ(CKesAlternateCredentials::ForgetProcessCredential(QStringLiteral("ws01")), S_OK);
  KESCREDENTIALS back;
  ASSERT_TRUE(CKesAlternateCredentials::GetCredential(Computer("WS01"), back));
  EXPECT_EQ(back.csUser, QStringLiteral("lholm"));
  EXPECT_EQ(back.iPersisted, 1);
  EXPECT_EQ(StoreFile(), saved);
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  ASSERT_EQ(CKesAlternateCredentials::GetCredentials().size(), 1u);
  EXPECT_EQ(CKesAlternateCredentials::GetCredentials()[0].csUser, QStringLiteral("lholm"));
  // One with nothing saved behind it leaves no credential.
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("SRV01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::ForgetProcessCredential(QStringLiteral("SRV01")), S_OK);
  EXPECT_FALSE(CKesAlternateCredentials::GetCredential(Computer("SRV01"), back));
  // A file that cannot be read says so: the caller, not a guess, puts back what stood before.
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  const std::string key = ReadAll(KeyPath());
  std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << key << "x";
  EXPECT_TRUE(FAILED(CKesAlternateCredentials::ForgetProcessCredential(QStringLiteral("WS01"))));
  EXPECT_FALSE(CKesAlternateCredentials::GetCredential(Computer("WS01"), back));
  std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << key;
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);

  // Deleting the name while the saved one is hidden deletes that one as well.
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01")), S_OK);
  EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());

  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 1),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("Ws01")), S_OK);
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
}

// A delete goes to the file whatever this process's copy says: the copy may be older than the file, and the
// deleted credential must not come back at the next start.
TEST_F(CredentialsTest, ADeleteTakesTheEntryOutOfTheFileWhateverThisProcessHeld) {
  const auto save = [](const char* password) {
    return CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", password), 1);
  };
  const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const struct {
    const char* what;
    std::function<void()> leaveAStaleCopy;
  } cases[] = {
      {"saved by another process after this one read the file",
       [&] {
         ASSERT_EQ(save("Lena#2013"), S_OK);
         const std::string saved = StoreFile();
         ASSERT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01")), S_OK);
         ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
         write(StorePath(), saved);
       }},
      {"a save that failed left the older entry in the file",
       [&] {
         ASSERT_EQ(save("Lena#2013"), S_OK);
         const std::string key = ReadAll(KeyPath());
         write(KeyPath(), key + "x");
         EXPECT_NE(save("Lena#2014"), S_OK);
         write(KeyPath(), key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.leaveAStaleCopy();
    EXPECT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("ws01")), S_OK);
    ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
    EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
  }
}

TEST_F(CredentialsTest, ACopiedStoreDoesNotOpenWithoutTheAccountsKeyFile) {
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 1),
            S_OK);
  EXPECT_EQ(Mode(StorePath()), 0600u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(std::filesystem::file_size(KeyPath()), 32u);
  // The key stays in the account's own folder, not beside a store the options put elsewhere.
  EXPECT_FALSE(std::filesystem::exists(StorePath().parent_path() / "KesAltCreds.key"));

  // The same store on another network with the same computer and user names: without the key file it
  // stays shut, and nothing of it is read.
  const std::filesystem::path elsewhere = root_ / "elsewhere";
  const std::filesystem::path copy = elsewhere / "hosts" / "TESTHOST" / "drive_c" / "KesData" / "KesAltCreds.dat";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(StorePath(), copy);
  {
    kes::testing::ScopedEnv other("KESTRAVA_ROOT", elsewhere.string());
    EXPECT_EQ(CKesAlternateCredentials::ReloadStore(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
    EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
  }
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  ASSERT_EQ(CKesAlternateCredentials::GetCredentials().size(), 1u);

  // A store file left readable by others is written back for its owner alone.
  std::filesystem::permissions(StorePath(), std::filesystem::perms(0644));
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("SRV01"), Cred("KESTRAVA", "anna", "Anna#2011"), 1),
            S_OK);
  EXPECT_EQ(Mode(StorePath()), 0600u);
}

// Each folder swapped for a link out of the root right after the check of the file's path, where a copy
// of the account's file waits: it is neither read nor written there.
TEST_F(CredentialsTest, NoStoreOrKeyIsReadOrWrittenThroughALinkSwappedInAfterItsCheck) {
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 1),
            S_OK);
  const std::filesystem::path outside = root_ / "outside";
  const struct {
    const char* what;
    std::filesystem::path file;
  } cases[] = {{"the store", StorePath()}, {"the key", KeyPath()}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::copy_file(c.file, outside / c.file.filename());
    const std::string copy = ReadAll(outside / c.file.filename());
    {
      kes::testing::SwapAfterCheck swap(c.file.parent_path(), outside, c.file,
                                        kes::testing::SwapAfterCheck::Uses::FromTheFirstOn);
      // A store that cannot be read holds nothing; one that cannot be opened without its key is refused.
      CKesAlternateCredentials::ReloadStore();
      EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty()) << c.what;
      EXPECT_NE(CKesAlternateCredentials::AddCredential(Computer("SRV01"), Cred("KESTRAVA", "anna", "Anna#2011"), 1),
                S_OK)
          << c.what;
      EXPECT_GT(kes::testing::SwapAfterCheck::swaps(), 0) << c.what;
    }
    EXPECT_EQ(ReadAll(outside / c.file.filename()), copy) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1) << c.what;
    // Back in place, the store opens as it was written.
    ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK) << c.what;
    EXPECT_EQ(CKesAlternateCredentials::GetCredentials().size(), 1u) << c.what;
  }
}

TEST_F(CredentialsTest, AStoreOfTheOldKeyOrFolderIsReadOnceAndWrittenUnderTheNewKey) {
  KESCREDENTIALS stored = Cred("KESTRAVA", "lholm", "Lena#2013");
  stored.csTarget = QStringLiteral("WS01");
  stored.csAccount = QStringLiteral("KESTRAVA\\lholm");
  stored.iPersisted = 1;
  const std::u16string user = kes::fs::userName();
  struct Case {
    const char* name;
    QString dataFolder;
    std::u16string oldFile;  // where the old store lies
    std::u16string newFile;
  } cases[] = {
      {"old key, the options' folder", QStringLiteral("C:\\KesData"), u"C:\\KesData\\KesAltCreds.dat",
       u"C:\\KesData\\KesAltCreds.dat"},
      {"old key, the old profile layout's folder", QString(),
       u"C:\\Users\\" + user + u"\\AppData\\Roaming\\Kestrava\\KesAltCreds.dat",
       u"C:\\Documents and Settings\\" + user + u"\\Application Data\\Kestrava\\KesAltCreds.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKesBaseApp::uninitializeModule();
    CKesBaseApp::InitializeModule(c.dataFolder, QString(), QString(), 1);
    EXPECT_EQ(CKesAlternateCredentials::GetLocalizedNames().toStdU16String(), c.newFile);
    const std::filesystem::path oldPath = kes::fs::fromWindowsPath(c.oldFile).path;
    const std::filesystem::path newPath = kes::fs::fromWindowsPath(c.newFile).path;
    std::filesystem::create_directories(oldPath.parent_path());
    std::ofstream(oldPath, std::ios::binary) << LegacyStore({stored});

    ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
    const std::vector<KESCREDENTIALS> read = CKesAlternateCredentials::GetCredentials();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], stored);
    EXPECT_EQ(ReadAll(newPath).substr(0, 4), "KAC2");
    EXPECT_EQ(Mode(newPath), 0600u);
    if (oldPath != newPath) {
      EXPECT_FALSE(std::filesystem::exists(oldPath));
    }

    // Once rewritten it opens by the key file alone, and a later change keeps what was there.
    ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("SRV01"), Cred("KESTRAVA", "anna", "Anna#2011"), 1),
              S_OK);
    ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
    EXPECT_EQ(CKesAlternateCredentials::GetCredentials().size(), 2u);
    ASSERT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01")), S_OK);
    ASSERT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("SRV01")), S_OK);
  }
}

TEST_F(CredentialsTest, ACorruptOrForeignFileIsRefusedAndThenReplaced) {
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 1),
            S_OK);
  std::string file = StoreFile();
  file[file.size() / 2] ^= 0x40;
  std::ofstream(root_ / "hosts" / "TESTHOST" / "drive_c" / "KesData" / "KesAltCreds.dat", std::ios::binary) << file;
  EXPECT_EQ(CKesAlternateCredentials::ReloadStore(), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
  EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
  // A delete acts on no file it cannot read.
  EXPECT_EQ(CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01")), S_OK);
  EXPECT_EQ(StoreFile(), file);

  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Domain("KESTRAVA"), Cred("KESTRAVA", "anna", "Anna#2011"), 1),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  ASSERT_EQ(CKesAlternateCredentials::GetCredentials().size(), 1u);
}

TEST_F(CredentialsTest, BadArgumentsAreRefused) {
  EXPECT_EQ(CKesAlternateCredentials::AddCredential({}, Cred("KESTRAVA", "anna", "x"), 0), E_INVALIDARG);
  EXPECT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", " ", "x"), 0), E_INVALIDARG);
  EXPECT_TRUE(CKesAlternateCredentials::GetCredentials().empty());
}

TEST_F(CredentialsTest, TheComputersCredentialComesFirstThenTheDomainsThenTheProcessUser) {
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("WS01"), Cred("KESTRAVA", "lholm", "Lena#2013"), 0),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Domain("kestrava"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Computer("PC01", "WORKGROUP"), Cred("PC01", "pat", "wrong"), 0),
            S_OK);
  const kes::accounts::TokenPtr process = kes::accounts::processToken();
  ASSERT_TRUE(process);

  struct Case {
    KESCRED_REALM realm;
    const char16_t* user;
    bool alternate;
    HRESULT logon;
  };
  const Case cases[] = {
      {Computer("WS01"), u"lholm", true, S_OK},
      {Computer("SRV01"), u"anna", true, S_OK},
      // A domain's realm logs on at this host, which is in a workgroup: it takes no domain account.
      {Domain("KESTRAVA"), u"anna", true, static_cast<HRESULT>(0x8007052Eu)},
      {Computer("WS02", "EMEA"), process->name().c_str(), false, S_OK},
      {Computer("PC01", "WORKGROUP"), u"pat", true, static_cast<HRESULT>(0x8007052Eu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realm.csComputer.toStdString() + "/" + c.realm.csDomain.toStdString());
    const KESCRED_EFFECTIVE effective = CKesAlternateCredentials::GetEffectiveAccount(c.realm);
    EXPECT_EQ(effective.csUser.toStdU16String(), c.user);
    EXPECT_EQ(effective.bAlternate, c.alternate);
    kes::accounts::TokenPtr token;
    EXPECT_EQ(CKesAlternateCredentials::LogonForRealm(c.realm, token), c.logon);
    if (c.logon == S_OK) {
      ASSERT_TRUE(token);
      EXPECT_EQ(token->name(), c.user);
      if (!c.alternate) {
        EXPECT_EQ(token, process);
      }
    } else {
      EXPECT_FALSE(token);
    }
  }

  // Calls under a registered account meet the computers' own access rule: lholm may not change WS01.
  kes::accounts::TokenPtr lholm;
  ASSERT_EQ(CKesAlternateCredentials::LogonForRealm(Computer("WS01"), lholm), S_OK);
  kes::accounts::ScopedImpersonation as(lholm);
  std::u16string actor;
  EXPECT_EQ(HRESULT_FROM_WIN32(kes::accounts::authorizeWrite(actor)), E_ACCESSDENIED);
}

// The domain a computer names is its own word: a computer whose account the domain's directory does not
// hold, such as a workgroup computer in a workgroup of the domain's name, takes none of its credentials.
TEST_F(CredentialsTest, ADomainsCredentialGoesToTheComputersItsDirectoryHolds) {
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Domain("KESTRAVA"), Cred("KESTRAVA", "anna", "Anna#2011"), 0),
            S_OK);
  const struct {
    KESCRED_REALM realm;
    bool alternate;
  } cases[] = {
      {Computer("SRV01"), true},
      {Computer("ws01", "kestrava"), true},
      {Domain("KESTRAVA"), true},
      {Computer("PC01"), false},
      {Computer("ROGUE"), false},
      {Computer("KESTRAVA"), false},
      // A name no domain bears is a workgroup's, and goes to the computers that say they are in it.
      {Computer("PC01", "OFFICE"), true},
  };
  ASSERT_EQ(CKesAlternateCredentials::AddCredential(Domain("OFFICE"), Cred("OFFICE", "clerk", "Clerk#2020"), 0),
            S_OK);
  const auto check = [&](bool directoryReads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.realm.csComputer.toStdString() + "/" + c.realm.csDomain.toStdString());
      // Without a directory that reads, no name is known for a workgroup's: only an entry under the
      // realm's own name answers (the domain's for a realm without a computer, else the computer's).
      const bool alternate = directoryReads ? c.alternate
                                            : c.realm.csComputer.isEmpty() || c.realm.csComputer == QStringLiteral("KESTRAVA");
      KESCREDENTIALS found;
      EXPECT_EQ(CKesAlternateCredentials::GetCredential(c.realm, found), alternate ? 1 : 0);
      EXPECT_EQ(CKesAlternateCredentials::GetEffectiveAccount(c.realm).bAlternate, alternate);
    }
  };
  check(true);
  const std::filesystem::path directory = root_ / "directory.ldif";
  const std::string ldif = ReadAll(directory);
  std::ofstream(directory, std::ios::binary | std::ios::trunc) << "dn: not a name\n";
  check(false);
  std::ofstream(directory, std::ios::binary | std::ios::trunc) << ldif;
}

TEST_F(CredentialsTest, EightThreadsTogetherLoseNoEntry) {
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const QString name = QStringLiteral("PC%1-%2").arg(t).arg(i);
        KESCREDENTIALS c;
        c.csUser = QStringLiteral("user%1").arg(i);
        c.csPassword = QStringLiteral("pw");
        CKesAlternateCredentials::AddCredential({name, {}, {}}, c, i % 2);
        KESCREDENTIALS read;
        CKesAlternateCredentials::GetCredential({name, {}, {}}, read);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CKesAlternateCredentials::GetCredentials().size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(CKesAlternateCredentials::ReloadStore(), S_OK);
  EXPECT_EQ(CKesAlternateCredentials::GetCredentials().size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

TEST(CredentialStoreTest, MalformedContentIsRefused) {
  KESCREDENTIALS c;
  c.csTarget = QStringLiteral("WS01");
  c.csUser = QStringLiteral("lholm");
  c.csPassword = QStringLiteral("p\u00e4ss");
  c.iPersisted = 1;
  const std::string good = SerializeCredentialStore({c, c});
  std::vector<KESCREDENTIALS> out;
  ASSERT_EQ(ParseCredentialStore(good, out), ERROR_SUCCESS);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], c);

  std::string hugeCount = good;
  hugeCount[4] = '\xFF';
  hugeCount[7] = '\x7F';
  std::string hugeText = good;
  hugeText[8] = '\xFF';
  hugeText[9] = '\xFF';
  KESCREDENTIALS noUser = c;
  noUser.csUser.clear();
  const std::string cases[] = {
      std::string(),          good.substr(0, 3),  "KCS2" + good.substr(4), good.substr(0, good.size() - 1),
      good + '\0',            hugeCount,          hugeText,               SerializeCredentialStore({noUser}),
  };
  for (const std::string& bytes : cases) {
    out.push_back(c);
    EXPECT_EQ(ParseCredentialStore(bytes, out), ERROR_FILE_CORRUPT) << bytes.size();
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace

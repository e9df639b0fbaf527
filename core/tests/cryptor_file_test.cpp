#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cryptor.h"
#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/swap_after_check.h"

using CoreObjects::OMemObject;

namespace {

constexpr HRESULT kFileError = static_cast<HRESULT>(0x80092003);

std::string Pattern(std::size_t n, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string FileBytesOf(const OMemObject& m) {
  return m.GetSize() ? std::string(reinterpret_cast<const char*>(m.Bytes()), m.GetSize()) : std::string();
}

OMemObject FileBuffer(const std::string& bytes) {
  OMemObject m;
  m.SetData(bytes.data(), bytes.size());
  return m;
}

class CipherFiles : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(Local(u"C:\\Data"));
  }
  void TearDown() override {
    CryptorTesting::UseBuiltinRc4(false);
    TempRootTest::TearDown();
  }

  static std::filesystem::path Local(const std::u16string& windows) { return kes::fs::fromWindowsPath(windows).path; }
  static void Write(const std::u16string& windows, const std::string& bytes) {
    std::ofstream(Local(windows), std::ios::binary) << bytes;
  }
  static std::string Read(const std::u16string& windows) {
    std::ifstream in(Local(windows), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> Folder() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Local(u"C:\\Data")))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The previous generation's layout, which the migrator and old documents still bring.
TEST_F(CipherFiles, LegacySizesAndRoundTrips) {
  struct Case {
    int algorithm;
    std::size_t plain;
    std::size_t cipher;
  };
  const Case cases[] = {
      {CRYPT_ALG_AES, 0, 0},          {CRYPT_ALG_AES, 1, 16},         {CRYPT_ALG_AES, 4063, 4064},
      {CRYPT_ALG_AES, 4064, 4080},    {CRYPT_ALG_AES, 4065, 4096},    {CRYPT_ALG_AES, 8128, 8160},
      {CRYPT_ALG_AES, (1 << 20) + 3, 258 * 4080 + 80},            {CRYPT_ALG_RC4, 0, 0},
      {CRYPT_ALG_RC4, 1, 1},          {CRYPT_ALG_RC4, 4095, 4095},    {CRYPT_ALG_RC4, (1 << 20) + 3, (1 << 20) + 3},
      {CRYPT_ALG_NONE, 4097, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << ", " << c.plain << " bytes");
    CCryptorHandle cipher(c.algorithm, u"file key");
    const std::string plain = Pattern(c.plain);
    Write(u"C:\\Data\\plain.bin", plain);
    ASSERT_EQ(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\sealed.bin", FileFormat::kLegacyBlocks),
              retcode(0u));
    const std::string sealed = Read(u"C:\\Data\\sealed.bin");
    EXPECT_EQ(sealed.size(), c.cipher);
    if (c.algorithm == CRYPT_ALG_NONE) {
      EXPECT_EQ(sealed, plain);
    } else if (!plain.empty()) {
      EXPECT_NE(sealed.substr(0, 16), plain.substr(0, 16));
    }
    FileIntegrity integrity = FileIntegrity::kChecked;
    ASSERT_EQ(cipher.DecryptFileTo(u"C:\\Data\\sealed.bin", u"C:\\Data\\back.bin", &integrity), retcode(0u));
    EXPECT_EQ(Read(u"C:\\Data\\back.bin"), plain);
    EXPECT_EQ(integrity, FileIntegrity::kUnchecked);
    std::string inMemory = "stale";
    ASSERT_EQ(cipher.DecryptFileTo(u"C:\\Data\\sealed.bin", inMemory), retcode(0u));
    EXPECT_EQ(inMemory, plain);
  }
}

// What this system writes: a 64-byte header, the content enciphered to its own size, a 16-byte tag.
TEST_F(CipherFiles, SealedSizesAndRoundTrips) {
  for (int algorithm : {CRYPT_ALG_AES, CRYPT_ALG_RC4}) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4064), std::size_t(65536),
                             std::size_t(65537), std::size_t((1 << 20) + 3)}) {
      SCOPED_TRACE(testing::Message() << "algorithm " << algorithm << ", " << size << " bytes");
      CCryptorHandle cipher(algorithm, u"file key");
      const std::string plain = Pattern(size);
      Write(u"C:\\Data\\plain.bin", plain);
      ASSERT_EQ(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\sealed.bin"), retcode(0u));
      const std::string sealed = Read(u"C:\\Data\\sealed.bin");
      ASSERT_EQ(sealed.size(), size + 80);
      EXPECT_EQ(sealed.substr(0, 4), "KESF");
      if (size >= 16) {
        EXPECT_EQ(sealed.find(plain.substr(0, 16)), std::string::npos);
      }
      FileIntegrity integrity = FileIntegrity::kUnchecked;
      ASSERT_EQ(cipher.DecryptFileTo(u"C:\\Data\\sealed.bin", u"C:\\Data\\back.bin", &integrity), retcode(0u));
      EXPECT_EQ(Read(u"C:\\Data\\back.bin"), plain);
      EXPECT_EQ(integrity, FileIntegrity::kChecked);
      std::string inMemory = "stale";
      ASSERT_EQ(cipher.DecryptFileTo(u"C:\\Data\\sealed.bin", inMemory), retcode(0u));
      EXPECT_EQ(inMemory, plain);
    }
  }
  // Two seals of one file share nothing: a fresh salt and nonce each time.
  CCryptorHandle cipher(CRYPT_ALG_AES, u"file key");
  ASSERT_TRUE(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\one.bin").IsSuccess());
  ASSERT_TRUE(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\two.bin").IsSuccess());
  EXPECT_NE(Read(u"C:\\Data\\one.bin").substr(64, 64), Read(u"C:\\Data\\two.bin").substr(64, 64));
}

// Every damage a sealed file can take is told apart, and neither the destination nor the caller's
// buffer is left holding bytes as if they were good.
TEST_F(CipherFiles, DamagedFilesAreRefusedEachWithItsReason) {
  const std::string plain = Pattern(3 * 65536 + 1000);
  Write(u"C:\\Data\\plain.bin", plain);
  CCryptorHandle cipher(CRYPT_ALG_AES, u"file key");
  ASSERT_TRUE(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\good.bin").IsSuccess());
  const std::string good = Read(u"C:\\Data\\good.bin");
  const std::size_t end = good.size();
  auto changed = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char16_t* password;
    DWORD code;
  };
  const Case cases[] = {
      {"wrong key", good, u"other key", kSealedWrongKey},
      {"version", changed(4), u"file key", kSealedVersion},
      {"changed flags", changed(6), u"file key", kSealedChanged},
      {"changed nonce", changed(30), u"file key", kSealedChanged},
      {"changed reserved", changed(37), u"file key", kSealedChanged},
      {"changed first byte", changed(64), u"file key", kSealedChanged},
      {"changed at a chunk boundary", changed(64 + 65536), u"file key", kSealedChanged},
      {"changed in the middle", changed(64 + 100000), u"file key", kSealedChanged},
      {"changed last content byte", changed(end - 17), u"file key", kSealedChanged},
      {"changed tag", changed(end - 1), u"file key", kSealedChanged},
      {"a byte added", good + "x", u"file key", kSealedChanged},
      {"cut in the header", good.substr(0, 40), u"file key", kSealedCut},
      {"cut after the header", good.substr(0, 64), u"file key", kSealedCut},
      {"cut at a chunk boundary", good.substr(0, 64 + 65536), u"file key", kSealedCut},
      {"cut between boundaries", good.substr(0, 64 + 65536 + 4080), u"file key", kSealedCut},
      {"cut in the tag", good.substr(0, end - 8), u"file key", kSealedCut},
      {"tag missing", good.substr(0, end - 16), u"file key", kSealedCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(u"C:\\Data\\damaged.bin", c.bytes);
    Write(u"C:\\Data\\back.bin", "previous");
    CCryptorHandle key(CRYPT_ALG_AES, c.password);
    const retcode toFile = key.DecryptFileTo(u"C:\\Data\\damaged.bin", u"C:\\Data\\back.bin");
    EXPECT_EQ(toFile, retcode(c.code));
    EXPECT_EQ(Read(u"C:\\Data\\back.bin"), "previous");
    std::string inMemory = "stale";
    EXPECT_EQ(key.DecryptFileTo(u"C:\\Data\\damaged.bin", inMemory), retcode(c.code));
    EXPECT_TRUE(inMemory.empty());
  }
  EXPECT_EQ(Folder(), (std::vector<std::string>{"back.bin", "damaged.bin", "good.bin", "plain.bin"}));
}

// Files of the previous generation cannot be checked: a wrong key or a change is found only where AES's
// padding happens to show it; whatever decrypts is reported as unchecked.
TEST_F(CipherFiles, LegacyFilesDecryptUnchecked) {
  const std::string plain = Pattern(2 * 4064 + 100);
  Write(u"C:\\Data\\plain.bin", plain);
  struct Case {
    const char* name;
    int algorithm;
    std::function<void(std::string&)> damage;
    const char16_t* password;
    bool refused;
  };
  const Case cases[] = {
      {"AES as written", CRYPT_ALG_AES, [](std::string&) {}, u"file key", false},
      {"AES wrong key", CRYPT_ALG_AES, [](std::string&) {}, u"other key", true},
      {"AES cut inside a block", CRYPT_ALG_AES, [](std::string& b) { b.resize(4080 + 7); }, u"file key", true},
      {"AES cut at a block boundary", CRYPT_ALG_AES, [](std::string& b) { b.resize(4080); }, u"file key", false},
      {"RC4 as written", CRYPT_ALG_RC4, [](std::string&) {}, u"file key", false},
      {"RC4 changed byte", CRYPT_ALG_RC4, [](std::string& b) { b[10] ^= 1; }, u"file key", false},
      {"RC4 cut", CRYPT_ALG_RC4, [](std::string& b) { b.resize(5000); }, u"file key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptorHandle writer(c.algorithm, u"file key");
    ASSERT_TRUE(
        writer.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\old.bin", FileFormat::kLegacyBlocks).IsSuccess());
    std::string bytes = Read(u"C:\\Data\\old.bin");
    c.damage(bytes);
    Write(u"C:\\Data\\old.bin", bytes);
    CCryptorHandle reader(c.algorithm, c.password);
    FileIntegrity integrity = FileIntegrity::kChecked;
    std::string back;
    const retcode rc = reader.DecryptFileTo(u"C:\\Data\\old.bin", back, &integrity);
    EXPECT_EQ(!rc.IsSuccess(), c.refused);
    EXPECT_EQ(integrity, FileIntegrity::kUnchecked);
  }
  // An empty file is an empty file of either generation: nothing to check, nothing to give.
  Write(u"C:\\Data\\empty.bin", "");
  CCryptorHandle cipher(CRYPT_ALG_AES, u"file key");
  FileIntegrity integrity = FileIntegrity::kChecked;
  std::string back = "stale";
  EXPECT_EQ(cipher.DecryptFileTo(u"C:\\Data\\empty.bin", back, &integrity), retcode(0u));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(integrity, FileIntegrity::kUnchecked);
}

// Each AES block is the buffer cipher's encryption of its 4064 plain bytes alone; RC4 is one stream,
// the buffer cipher's encryption of the whole file.
TEST_F(CipherFiles, BlockLayoutMatchesTheBufferCipher) {
  const std::string plain = Pattern(4065);
  Write(u"C:\\Data\\plain.bin", plain);

  CCryptorHandle aes(CRYPT_ALG_AES, u"layout");
  ASSERT_TRUE(aes.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\aes.bin", FileFormat::kLegacyBlocks).IsSuccess());
  OMemObject first = FileBuffer(plain.substr(0, 4064)), last = FileBuffer(plain.substr(4064));
  ASSERT_TRUE(aes.Encrypt(first).IsSuccess());
  ASSERT_TRUE(aes.Encrypt(last).IsSuccess());
  EXPECT_EQ(Read(u"C:\\Data\\aes.bin"), FileBytesOf(first) + FileBytesOf(last));

  for (bool builtin : {false, true}) {
    CryptorTesting::UseBuiltinRc4(builtin);
    CCryptorHandle rc4(CRYPT_ALG_RC4, u"layout");
    ASSERT_TRUE(
        rc4.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\rc4.bin", FileFormat::kLegacyBlocks).IsSuccess());
    OMemObject whole = FileBuffer(plain);
    ASSERT_TRUE(rc4.Encrypt(whole).IsSuccess());
    EXPECT_EQ(Read(u"C:\\Data\\rc4.bin"), FileBytesOf(whole)) << "built-in " << builtin;
  }
}

TEST_F(CipherFiles, Failures) {
  CCryptorHandle cipher(CRYPT_ALG_AES, u"file key");
  EXPECT_EQ(cipher.EncryptFileTo(u"C:\\Data\\missing.bin", u"C:\\Data\\out.bin"), retcode(2u));
  EXPECT_FALSE(std::filesystem::exists(Local(u"C:\\Data\\out.bin")));
  EXPECT_EQ(cipher.EncryptFileInPlace(u"C:\\Data\\missing.bin"), retcode(2u));

  Write(u"C:\\Data\\plain.bin", Pattern(5000));
  ASSERT_TRUE(
      cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\sealed.bin", FileFormat::kLegacyBlocks).IsSuccess());
  std::string sealed = Read(u"C:\\Data\\sealed.bin");
  sealed.pop_back();
  Write(u"C:\\Data\\sealed.bin", sealed);
  const retcode truncated = cipher.DecryptFileTo(u"C:\\Data\\sealed.bin", u"C:\\Data\\back.bin");
  EXPECT_EQ(truncated.GetKind(), RCK_WIN32);
  EXPECT_EQ(truncated.GetCode(), static_cast<DWORD>(NTE_BAD_DATA));
  EXPECT_FALSE(std::filesystem::exists(Local(u"C:\\Data\\back.bin")));
}

TEST_F(CipherFiles, InPlace) {
  const std::string plain = Pattern(9000);
  Write(u"C:\\Data\\creds.dat", plain);
  CCryptorHandle none(CRYPT_ALG_NONE, nullptr);
  EXPECT_TRUE(none.EncryptFileInPlace(u"C:\\Data\\creds.dat").IsSuccess());
  EXPECT_EQ(Read(u"C:\\Data\\creds.dat"), plain);

  CCryptorHandle cipher(CRYPT_ALG_AES, u"in place");
  ASSERT_EQ(cipher.EncryptFileInPlace(u"C:\\Data\\creds.dat"), retcode(0u));
  EXPECT_EQ(Read(u"C:\\Data\\creds.dat").size(), 9000u + 80);
  EXPECT_EQ(std::filesystem::status(Local(u"C:\\Data\\creds.dat")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Folder(), std::vector<std::string>{"creds.dat"});
  std::string back;
  FileIntegrity integrity = FileIntegrity::kUnchecked;
  ASSERT_TRUE(cipher.DecryptFileTo(u"C:\\Data\\creds.dat", back, &integrity).IsSuccess());
  EXPECT_EQ(back, plain);
  EXPECT_EQ(integrity, FileIntegrity::kChecked);
}

// A file-size limit makes every write past 8 KiB fail, as a full disk would.
TEST_F(CipherFiles, WriteFailureKeepsTheOriginal) {
  const std::string plain = Pattern(64 * 1024);
  Write(u"C:\\Data\\creds.dat", plain);
  CCryptorHandle cipher(CRYPT_ALG_AES, u"in place");

  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const retcode inPlace = cipher.EncryptFileInPlace(u"C:\\Data\\creds.dat");
  const retcode to = cipher.EncryptFileTo(u"C:\\Data\\creds.dat", u"C:\\Data\\out.dat");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_EQ(inPlace, retcode::FromHRESULT(kFileError));
  EXPECT_EQ(to, retcode::FromHRESULT(kFileError));
  EXPECT_EQ(Read(u"C:\\Data\\creds.dat"), plain);
  // Neither a half-written destination nor a temporary file is left behind.
  EXPECT_EQ(Folder(), (std::vector<std::string>{"creds.dat"}));
}

// Each file is named through a folder that a link off the drive replaces after every check of a path.
TEST_F(CipherFiles, NoFileIsReadOrWrittenThroughALinkSwappedInAfterItsCheck) {
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directories(Local(u"C:\\Swap"));
  std::filesystem::create_directories(outside);
  CCryptorHandle cipher(CRYPT_ALG_AES, u"swapped");
  Write(u"C:\\Data\\plain.bin", Pattern(3000));
  ASSERT_TRUE(cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Data\\sealed.bin").IsSuccess());
  // Outside, files of the same names that must stay as they are.
  for (const char* name : {"plain.bin", "sealed.bin", "target.bin"}) std::ofstream(outside / name) << "outside";
  for (const char* name : {"plain.bin", "sealed.bin"})
    std::filesystem::copy_file(Local(u"C:\\Data") / name, Local(u"C:\\Swap") / name);
  const struct {
    const char* what;
    std::function<retcode()> run;
    const char16_t* untouched;  // a file of the drive that must not be made
  } cases[] = {
      {"encrypt to", [&] { return cipher.EncryptFileTo(u"C:\\Data\\plain.bin", u"C:\\Swap\\target.bin"); }, nullptr},
      {"encrypt from", [&] { return cipher.EncryptFileTo(u"C:\\Swap\\plain.bin", u"C:\\Data\\from.bin"); },
       u"C:\\Data\\from.bin"},
      {"decrypt from", [&] { return cipher.DecryptFileTo(u"C:\\Swap\\sealed.bin", u"C:\\Data\\back.bin"); },
       u"C:\\Data\\back.bin"},
      {"in place", [&] { return cipher.EncryptFileInPlace(u"C:\\Swap\\plain.bin"); }, nullptr},
  };
  for (const auto& c : cases) {
    {
      kes::testing::SwapAfterCheck swap(Local(u"C:\\Swap"), outside);
      EXPECT_EQ(c.run(), retcode(static_cast<DWORD>(ERROR_BAD_PATHNAME))) << c.what;
    }
    if (c.untouched) {
      EXPECT_FALSE(std::filesystem::exists(Local(c.untouched))) << c.what;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(outside)) {
      left.push_back(entry.path().filename().string());
      std::ifstream in(entry.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside") << c.what << " " << left.back();
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"plain.bin", "sealed.bin", "target.bin"})) << c.what;
  }
}

// Keys of the previous generation's files: the password's narrow bytes (modes 1 and 3) or its UTF-16
// bytes (other modes), hashed into an RC4 key.
TEST(CipherPasswordHandle, GoldenBytes) {
  struct Case {
    const char16_t* password;
    int mode;
    const char* cipher;
  };
  const Case cases[] = {
      {u"Pässwort", 1, "68 2B 3F 9F E2 07 69 54 0D 4B A3 83 71 DF 50 88 29 4A 26 B9"},
      {u"smtp-secret", 3, "E6 C5 38 44 51 62 9F 37 21 99 8E AF 59 73 BD 23 70 1C B2 E7"},
      {u"Pässwort", 0, "D8 44 0D 13 FC CB 33 6D 45 98 2C B7 4C 24 30 87 CE 3A 3F 2E"},
  };
  for (const Case& c : cases) {
    CCryptorHandle handle(c.password, c.mode);
    EXPECT_EQ(handle.GetAlgorithm(), CRYPT_ALG_RC4);
    OMemObject bytes = FileBuffer("Kestrava credentials");
    ASSERT_TRUE(handle.Encrypt(bytes).IsSuccess());
    std::string hex;
    for (std::size_t i = 0; i < bytes.GetSize(); ++i) {
      char pair[4];
      std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes.Bytes()[i]);
      hex += pair;
    }
    EXPECT_EQ(hex, c.cipher) << "mode " << c.mode;
  }
}

TEST_F(CipherFiles, FilesAndBuffersFromSeveralThreads) {
  const std::string plain = Pattern(50000);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string name = u"C:\\Data\\f" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      const std::u16string sealed = name + u".enc";
      Write(name, plain);
      CCryptorHandle cipher(t == 0 ? CRYPT_ALG_AES : CRYPT_ALG_RC4, u"threads");
      for (int round = 0; round < 10; ++round) {
        std::string back;
        if (!cipher.EncryptFileTo(name.c_str(), sealed.c_str()).IsSuccess() ||
            !cipher.DecryptFileTo(sealed.c_str(), back).IsSuccess() || back != plain)
          ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    CCryptorHandle cipher(CRYPT_ALG_AES, u"buffers");
    for (int round = 0; round < 200; ++round) {
      OMemObject bytes = FileBuffer(plain.substr(0, 1000));
      if (!cipher.Encrypt(bytes).IsSuccess() || !cipher.Decrypt(bytes).IsSuccess() ||
          FileBytesOf(bytes) != plain.substr(0, 1000))
        ++wrong;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

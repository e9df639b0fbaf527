// The library's symmetric cipher. CCryptor holds one key (AES-256 in CBC mode with a zero IV and PKCS#7
// padding, or RC4-128) derived from key bytes as the platform's key derivation does from a SHA-1 or MD5
// hash; cryptors live in a process-wide cache and are shared. CCryptorHandle is what callers use: it picks
// the algorithm, builds the key bytes from a password or a built-in key, and encrypts buffers and texts
// in place. Any thread may use any handle: every cipher call runs under one process-wide lock, the cache
// under its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memobject.h"
#include "core/retcode.h"

// Algorithm ids as callers pass and store them.
enum CryptorAlgorithm : int {
  CRYPT_ALG_NONE = 0,
  CRYPT_ALG_RC4 = 1,
  CRYPT_ALG_AES = 2,
  CRYPT_ALG_BEST = 255,  // AES where it works on this machine, else RC4
};

// Key modes: 0 SHA-1, 1 MD5, 2 SHA-1 and every decryption final, 3 MD5 with narrow plain texts.
enum CryptorKeyMode : int {
  CRYPT_KEY_SHA1 = 0,
  CRYPT_KEY_MD5 = 1,
  CRYPT_KEY_SHA1_FINAL = 2,
  CRYPT_KEY_PASSPHRASE = 3,
};

// How a whole file is written: sealed (header, AES-256-GCM, tag; what this system writes) or in the
// previous generation's blocks (kept for files its readers must take, and for tests).
enum class FileFormat { kSealed, kLegacyBlocks };
// What a successful whole-file decryption could tell of the file: sealed files are checked whole; files in
// the previous generation's blocks (and copies with algorithm 0) cannot be.
enum class FileIntegrity { kChecked, kUnchecked };

// Whole-file decryption failures of a sealed file (kind 1), each its own: the key is not the one the file
// was sealed with; the file was changed; the file ends before its content does; a format version this
// build does not read.
constexpr DWORD kSealedWrongKey = static_cast<DWORD>(NTE_BAD_KEY);
constexpr DWORD kSealedChanged = static_cast<DWORD>(NTE_BAD_SIGNATURE);
constexpr DWORD kSealedCut = static_cast<DWORD>(NTE_BAD_LEN);
constexpr DWORD kSealedVersion = static_cast<DWORD>(NTE_BAD_VER);

class CCryptor : public CoreObjects::OMemObject {
 public:
  CCryptor() = default;
  CCryptor(const CCryptor&) = delete;
  CCryptor& operator=(const CCryptor&) = delete;

  // Keeps a copy of the key bytes and derives the key from all of them but the last two. A Win32 or
  // cipher error code, 0 on success; failures go to the debug trace.
  DWORD Initialize(CoreObjects::OMemObject key, int keyMode, int algorithm);
  // 16 for AES, 1 for the RC4 stream.
  DWORD GetBlockSize() const;
  // Bytes the cipher text of n plain bytes takes; 0 without key.
  DWORD GetEncryptedSize(DWORD n) const;
  // In place as the final block; length in: plain bytes, out: cipher bytes. ERROR_MORE_DATA when the
  // buffer cannot hold the cipher text.
  DWORD Encrypt(DWORD& length, void* data, DWORD bufferSize);
  // In place; length in: cipher bytes, out: plain bytes. A final AES block has its padding checked and
  // removed. A failed AES decryption is retried as RC4 with the built-in fallback key (data of old
  // installations); the retry's result counts. Each call starts a fresh cipher state.
  DWORD Decrypt(void* data, DWORD& length, bool final);

  int GetAlgorithm() const { return algorithm_; }
  int GetKeyMode() const { return keyMode_; }

 private:
  friend class CCryptorStream;
  friend class CCryptorHandle;

  DWORD Derive(CoreObjects::OMemObject key, int keyMode, int algorithm, std::vector<std::u16string>& traces);
  DWORD Run(bool encrypt, const std::uint8_t* in, std::size_t inLength, std::string& out, bool pad) const;

  int algorithm_ = CRYPT_ALG_NONE;
  int keyMode_ = CRYPT_KEY_SHA1;
  std::string derived_;  // the derived key; empty until Initialize succeeds
};

// One pass of a cryptor over many blocks: AES blocks are each final and independent (zero IV, padded),
// RC4 is one key stream across all of them. The cryptor's key never changes once it is cached, so a
// stream needs no lock; one thread uses a stream.
class CCryptorStream {
 public:
  CCryptorStream(const CCryptor& cryptor, bool encrypt);
  ~CCryptorStream();
  CCryptorStream(const CCryptorStream&) = delete;
  CCryptorStream& operator=(const CCryptorStream&) = delete;

  // in and out must not overlap; out holds length + 16 bytes. length in: bytes of in, out: bytes
  // written. 0 or the cipher's error (NTE_BAD_DATA for an AES block that does not decrypt).
  DWORD Process(const std::uint8_t* in, DWORD& length, std::uint8_t* out);

 private:
  const CCryptor& cryptor_;
  bool encrypt_;
  void* context_ = nullptr;  // the library's cipher context; null with the built-in RC4
  std::uint8_t rc4_[256] = {};
  std::uint8_t rc4i_ = 0, rc4j_ = 0;
};

// The cache lookup: a cryptor with the same algorithm, key mode and key bytes, else a new one.
// Kind 3 code 0 for a cached cryptor; kind 1 with the error of its Initialize for a new one.
retcode GetOrCreateCryptor(int algorithm, CoreObjects::OMemObject key, int keyMode, CCryptor*& out);

// The password's UTF-16 bytes with a 2-byte terminator, or the built-in default key (62 bytes) for a
// null or empty password.
CoreObjects::OMemObject MakeCryptorKey(const char16_t* password);

// Reads the cipher's text form, "4F 0A 7C" (upper-case pairs, single spaces), back into bytes; true for the
// empty text, false for anything else.
bool ParseSpacedHex(std::u16string_view text, std::string& out);

class CCryptorHandle {
 public:
  CCryptorHandle(int algorithm, const char16_t* password);
  // RC4 with the built-in pass-phrase key (key mode 3).
  CCryptorHandle();
  // RC4 keyed from a password: modes 1 and 3 hash its narrow bytes (MD5), other modes its UTF-16
  // bytes as MakeCryptorKey gives them.
  CCryptorHandle(const char16_t* password, int keyMode);
  ~CCryptorHandle();

  retcode InitDefaultKey(int algorithm);
  retcode Initialize(int keyMode, int algorithm, CoreObjects::OMemObject key);

  // The algorithm in use: 0, 1 or 2 (never 255 once resolved).
  int GetAlgorithm() const { return algorithm_; }
  CoreObjects::OString GetAlgorithmName() const;
  // The shared cryptor, or null while the algorithm is 0.
  const CCryptor* GetCryptor() const { return cryptor_; }

  // Bytes the cipher text of n plain bytes takes (n without cipher, 0 when it cannot tell).
  DWORD GetEncryptedSize(DWORD n) const;

  // In place (the buffer is shared with the caller). Kind 2 code 0 when there is nothing to do, kind 2
  // code 50 for 4 GiB or more, else kind 1 with the cipher's error. A failed decryption leaves the
  // buffer as it was.
  retcode Encrypt(CoreObjects::OMemObject buffer);
  retcode Decrypt(CoreObjects::OMemObject buffer);
  retcode DecryptBuffer(void* data, DWORD& size);

  // The string cipher: the text's UTF-16 bytes with terminator, encrypted and written back as upper-case
  // hex pairs separated by single spaces ("4F 0A 7C"). DecryptString accepts only that form (kind 1,
  // ERROR_INVALID_DATA and the text unchanged otherwise).
  retcode EncryptString(CoreObjects::OString text);
  retcode DecryptString(CoreObjects::OString text);

  // Whole files, by Windows path. Sealed (the default): a 64-byte header ("KESF", version 1, flags,
  // salt, nonce, the plain length, a key check), the content under AES-256-GCM with a key expanded from
  // this handle's key and the salt, and a 16-byte tag over header, content and length. Decryption reads
  // sealed files and the previous generation's blocks (4064 plain bytes to a 4080-byte AES block, each
  // padded on its own; RC4 keeps the size), telling which through `integrity`; algorithm 0 copies. Open
  // failures: kind 1 with the Win32 error; read and write errors: kind 2, 0x80092003; cipher errors and
  // the kSealed* failures: kind 1. Kind 1 code 0 on success. A destination is written beside itself and
  // renamed into place only when complete and synced: a failure leaves it as it was.
  retcode EncryptFileTo(const char16_t* source, const char16_t* destination,
                        FileFormat format = FileFormat::kSealed);
  retcode DecryptFileTo(const char16_t* source, const char16_t* destination, FileIntegrity* integrity = nullptr);
  // The same into memory, for readers that must not leave the plain text on disk; empty on failure.
  retcode DecryptFileTo(const char16_t* source, std::string& plain, FileIntegrity* integrity = nullptr);
  // Sealed, through a 0600 temporary file in the file's folder, synced and renamed over it; on any
  // failure the temporary file is removed and the file kept. Nothing to do with algorithm 0. Kind 1,
  // 1627 when the temporary file cannot be made or moved.
  retcode EncryptFileInPlace(const char16_t* path);

 private:
  using Sink = std::function<bool(const std::uint8_t*, std::size_t)>;
  retcode TransformFile(bool encrypt, FileFormat format, const std::filesystem::path& source, const Sink& sink,
                        FileIntegrity* integrity);
  retcode LegacyBlocks(bool encrypt, int fd, const Sink& sink);
  retcode SealFile(int fd, const Sink& sink);
  retcode OpenSealedFile(int fd, const Sink& sink);
  retcode TransformFileTo(bool encrypt, FileFormat format, const char16_t* source, const char16_t* destination,
                          FileIntegrity* integrity);
  // placeFailure: the result when the temporary file cannot be made or moved (0: the system's error).
  retcode TransformFileToPath(bool encrypt, FileFormat format, const std::filesystem::path& from,
                              const std::filesystem::path& to, FileIntegrity* integrity, DWORD placeFailure = 0);

  int algorithm_ = CRYPT_ALG_NONE;
  int keyMode_ = CRYPT_KEY_SHA1;
  CoreObjects::OMemObject key_;
  CCryptor* cryptor_ = nullptr;
};

// Destroys every cached cryptor (library start-up and shutdown); no handle may be in use.
void ClearCryptorCache();

// Seams for tests: make every new AES cryptor fail as on a machine without AES, forget which algorithm
// 255 resolved to, use the built-in RC4 in place of the library's, and make every encryption and
// decryption by a cryptor already made fail as when the crypto library errs.
namespace CryptorTesting {
void ForceAesFailure(bool fail);
void ResetBestAlgorithm();
void UseBuiltinRc4(bool builtin);
void FailCiphers(bool fail);
}  // namespace CryptorTesting

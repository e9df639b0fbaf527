// Whole-file encryption and decryption of 64 MiB (sealed: AES-256-GCM with its header and tag, written
// beside the destination, synced and renamed), beside OpenSSL's own AES-256-GCM streaming the same bytes in
// 64 KiB blocks (one read, one cipher pass, one write per block, nothing synced), and its AES-256-CBC through
// the previous generation's 4 KiB file blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/benchroot.h"
#include "core/cryptor.h"
#include "platform/fs/winpath.h"

namespace {

constexpr std::size_t kFileSize = 64u << 20;

struct Files {
  kes::bench::BenchRoot root;
  std::filesystem::path plain, sealed, back, evp;
  Files() {
    plain = kes::fs::fromWindowsPath(u"C:\\bench\\plain.bin").path;
    sealed = plain.parent_path() / "sealed.bin";
    back = plain.parent_path() / "back.bin";
    evp = plain.parent_path() / "evp.bin";
    std::filesystem::create_directories(plain.parent_path());
    std::vector<char> bytes(kFileSize);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(plain, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

void BM_EncryptFileTo(benchmark::State& state) {
  TheFiles();
  CCryptorHandle cipher(CRYPT_ALG_AES, u"bench");
  for (auto _ : state) {
    if (!cipher.EncryptFileTo(u"C:\\bench\\plain.bin", u"C:\\bench\\sealed.bin").IsSuccess())
      state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_DecryptFileTo(benchmark::State& state) {
  TheFiles();
  CCryptorHandle cipher(CRYPT_ALG_AES, u"bench");
  if (!cipher.EncryptFileTo(u"C:\\bench\\plain.bin", u"C:\\bench\\sealed.bin").IsSuccess())
    state.SkipWithError("encrypt failed");
  for (auto _ : state) {
    if (!cipher.DecryptFileTo(u"C:\\bench\\sealed.bin", u"C:\\bench\\back.bin").IsSuccess())
      state.SkipWithError("decrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_LegacyEncryptFileTo(benchmark::State& state) {
  TheFiles();
  CCryptorHandle cipher(CRYPT_ALG_AES, u"bench");
  for (auto _ : state) {
    if (!cipher.EncryptFileTo(u"C:\\bench\\plain.bin", u"C:\\bench\\sealed.bin", FileFormat::kLegacyBlocks)
             .IsSuccess())
      state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// One EVP stream over the whole file, read and written in blocks of the given size.
void Stream(bool encrypt, const std::filesystem::path& from, const std::filesystem::path& to, benchmark::State& state,
            const EVP_CIPHER* type = EVP_aes_256_cbc(), std::size_t blockSize = 4096) {
  const unsigned char key[32] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, type, key, iv, encrypt ? 1 : 0, nullptr);
  const int in = ::open(from.c_str(), O_RDONLY), out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<unsigned char> block(blockSize), cipher(blockSize + 16);
  ssize_t n;
  bool ok = in >= 0 && out >= 0;
  while (ok && (n = ::read(in, block.data(), block.size())) > 0) {
    int written = 0;
    ok = EVP_CipherUpdate(ctx, cipher.data(), &written, block.data(), static_cast<int>(n)) == 1 &&
         ::write(out, cipher.data(), static_cast<std::size_t>(written)) == written;
  }
  int last = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, cipher.data(), &last) == 1 && ::write(out, cipher.data(), last) == last;
  if (ok && encrypt && EVP_CIPHER_get_mode(type) == EVP_CIPH_GCM_MODE) {
    unsigned char tag[16];
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1 && ::write(out, tag, sizeof tag) == 16;
  }
  if (!ok) state.SkipWithError("stream failed");
  ::close(in);
  ::close(out);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_EvpEncryptStream(benchmark::State& state) {
  Files& files = TheFiles();
  for (auto _ : state) Stream(true, files.plain, files.evp, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_EvpDecryptStream(benchmark::State& state) {
  Files& files = TheFiles();
  Stream(true, files.plain, files.evp, state);
  for (auto _ : state) Stream(false, files.evp, files.back, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_EvpGcmEncryptStream(benchmark::State& state) {
  Files& files = TheFiles();
  for (auto _ : state) Stream(true, files.plain, files.evp, state, EVP_aes_256_gcm(), 64u << 10);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_EncryptFileTo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvpGcmEncryptStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LegacyEncryptFileTo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvpEncryptStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecryptFileTo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvpDecryptStream)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

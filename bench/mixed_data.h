// 16 MiB of mixed data for the coders' benchmarks: alternating 64 KiB stretches of prose-like text,
// binary records and a little noise, the same on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kes::bench {

inline constexpr std::size_t kDataSize = 16u << 20;

inline const std::vector<std::uint8_t>& MixedData() {
  static const std::vector<std::uint8_t> data = [] {
    static const char* words[] = {"the", "computer", "scope", "action", "of", "network", "agent", "service",
                                  "and", "packet", "to", "account", "group", "inventory", "a", "is", "request"};
    std::mt19937 rng(2024);
    std::geometric_distribution<int> wordPick(0.18);
    std::vector<std::uint8_t> out;
    out.reserve(kDataSize);
    for (int stretch = 0; out.size() < kDataSize; ++stretch) {
      std::size_t end = std::min(kDataSize, out.size() + 65536);
      switch (stretch % 4) {
        case 0:
        case 2:
          while (out.size() < end) {
            std::string word = words[wordPick(rng) % 17];
            word += rng() % 9 ? ' ' : '\n';
            out.insert(out.end(), word.begin(), word.end());
          }
          break;
        case 1:
          while (out.size() < end) {
            std::uint32_t record[4] = {std::uint32_t(rng() % 1000), std::uint32_t(rng() % 16), 0x40000000u,
                                       std::uint32_t(out.size())};
            auto* p = reinterpret_cast<const std::uint8_t*>(record);
            out.insert(out.end(), p, p + sizeof record);
          }
          break;
        default:
          while (out.size() < end) out.push_back(std::uint8_t(rng()));
      }
      out.resize(std::min(out.size(), end));
    }
    return out;
  }();
  return data;
}

}  // namespace kes::bench

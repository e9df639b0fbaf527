#include "transport/huffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace NetworkCom::Support {

namespace {

constexpr int kLeafSlots = 256;
constexpr int kNodeSlots = 511;
constexpr std::uint32_t kPrefixSize = 7;   // "!*", size, pass flag
constexpr std::uint32_t kRecordHead = 8;   // N, last-byte bits, 3 spare bytes
constexpr std::uint32_t kMinTable = 2;
constexpr std::uint32_t kMaxTable = 322;   // 2 + ceil(2559 / 8)
constexpr std::uint64_t kPassWorkFactor = 4;  // all passes' output, in multiples of the larger of payload and block

std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::uint64_t LoadBE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

void StoreBE64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Writes bits most significant first; the caller sizes the buffer.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if ((value >> i) & 1) out_[pos_ >> 3] |= std::uint8_t(0x80 >> (pos_ & 7));
      ++pos_;
    }
  }
  std::uint32_t Bits() const { return pos_; }

 private:
  std::uint8_t* out_;
  std::uint32_t pos_ = 0;
};

// The encoder's working tree: leaves 0..255 by byte value, inner nodes from 256 in creation order.
struct EncodeTree {
  struct Node {
    std::uint32_t weight;
    std::int32_t value;
    std::uint8_t length;
    std::uint64_t code;  // left-aligned
    std::int16_t left, right;
  };
  std::array<Node, kNodeSlots> nodes;
  int root = -1;
  int leaves = 0;
};

void CountFrequencies(const std::uint8_t* data, std::uint32_t length, EncodeTree& tree) {
  // Four tables so that runs of one byte value do not stall on the same counter.
  std::array<std::array<std::uint32_t, kLeafSlots>, 4> counts{};
  std::uint32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < length; ++i) ++counts[0][data[i]];
  for (int v = 0; v < kLeafSlots; ++v) {
    auto& node = tree.nodes[v];
    node = {counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v], -1, 0, 0, -1, -1};
    if (node.weight) {
      node.value = v;
      ++tree.leaves;
    }
  }
}

// Merges the two lightest entries until one is left; ties keep the earlier entry, so the tree (and
// every code) is the one a peer's encoder builds for the same payload.
bool BuildTree(EncodeTree& tree) {
  if (tree.leaves < 2) return false;
  std::array<std::int16_t, kLeafSlots> list;
  int count = 0;
  for (int v = 0; v < kLeafSlots; ++v)
    if (tree.nodes[v].weight) list[count++] = std::int16_t(v);
  int next = kLeafSlots;
  auto weight = [&](int entry) { return tree.nodes[list[entry]].weight; };
  while (count > 1) {
    int lowest = 0, second = 1;
    if (weight(1) <= weight(0)) std::swap(lowest, second);
    for (int i = 2; i < count; ++i) {
      if (weight(i) < weight(lowest)) {
        second = lowest;
        lowest = i;
      } else if (weight(i) < weight(second)) {
        second = i;
      }
    }
    auto& node = tree.nodes[next];
    node = {weight(lowest) + weight(second), -1, 0, 0, list[second], list[lowest]};
    int low = std::min(lowest, second), high = std::max(lowest, second);
    std::copy(list.begin() + high + 1, list.begin() + count, list.begin() + high);
    std::copy(list.begin() + low + 1, list.begin() + count - 1, list.begin() + low);
    count -= 2;
    list[count++] = std::int16_t(next++);
  }
  tree.root = list[0];
  return true;
}

void AssignCodes(EncodeTree& tree) {
  std::array<std::int16_t, kNodeSlots> stack;
  int depth = 0;
  stack[depth++] = std::int16_t(tree.root);
  while (depth) {
    auto& node = tree.nodes[stack[--depth]];
    if (node.left < 0) {
      node.code <<= 64 - node.length;
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      auto& child = tree.nodes[side ? node.right : node.left];
      child.length = std::uint8_t(node.length + 1);
      child.code = node.code << 1 | std::uint64_t(side);
      stack[depth++] = side ? node.right : node.left;
    }
  }
}

// Pre-order: 1 for an inner node, then its left and right subtrees; 0 and 8 value bits for a leaf.
std::uint32_t SerializeTree(const EncodeTree& tree, std::uint8_t* out) {
  BitWriter bits(out);
  std::array<std::int16_t, kNodeSlots> stack;
  int depth = 0;
  stack[depth++] = std::int16_t(tree.root);
  while (depth) {
    const auto& node = tree.nodes[stack[--depth]];
    if (node.left < 0) {
      bits.Put(0, 1);
      bits.Put(std::uint32_t(node.value), 8);
    } else {
      bits.Put(1, 1);
      stack[depth++] = node.right;
      stack[depth++] = node.left;
    }
  }
  return bits.Bits();
}

std::uint32_t TreeBits(const EncodeTree& tree) { return std::uint32_t(tree.leaves) * 10 - 1; }

std::uint64_t DataBits(const EncodeTree& tree) {
  std::uint64_t total = 0;
  for (int v = 0; v < kLeafSlots; ++v) total += std::uint64_t(tree.nodes[v].weight) * tree.nodes[v].length;
  return total;
}

// Appends each byte's code to a 64-bit accumulator. The output needs 8 bytes of slack past the data.
void EncodeSymbols(const EncodeTree& tree, const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
  std::array<std::uint64_t, kLeafSlots> codes;
  std::array<std::uint8_t, kLeafSlots> lengths;
  int longest = 0;
  for (int v = 0; v < kLeafSlots; ++v) {
    codes[v] = tree.nodes[v].code;
    lengths[v] = tree.nodes[v].length;
    longest = std::max<int>(longest, lengths[v]);
  }
  std::uint64_t acc = 0;
  unsigned used = 0;
  if (longest <= 56) {
    // At most 7 bits wait before a code is added, so one code always fits and every step can store.
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint8_t b = data[i];
      acc |= codes[b] >> used;
      used += lengths[b];
      StoreBE64(out, acc);
      out += used >> 3;
      acc <<= used & ~7u;
      used &= 7;
    }
  } else {
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint8_t b = data[i];
      unsigned len = lengths[b];
      acc |= codes[b] >> used;
      if (used + len < 64) {
        used += len;
        continue;
      }
      StoreBE64(out, acc);
      out += 8;
      unsigned spill = used + len - 64;
      acc = spill ? codes[b] << (len - spill) : 0;
      used = spill;
    }
  }
  StoreBE64(out, acc);
}

// Encodes data into a block after the 7-byte prefix; false when the block would not save space.
bool HuffmanEncode(const std::uint8_t* data, std::uint32_t length, std::vector<std::uint8_t>& block) {
  EncodeTree tree;
  CountFrequencies(data, length, tree);
  if (!BuildTree(tree)) return false;
  AssignCodes(tree);
  std::uint32_t table = kMinTable + (TreeBits(tree) + 7) / 8;
  std::uint64_t total = DataBits(tree);
  std::uint64_t dataBytes = (total + 7) / 8;
  if (kPrefixSize + table + kRecordHead + dataBytes >= length) return false;
  std::uint32_t n = std::uint32_t(dataBytes);
  block.assign(kPrefixSize + table + kRecordHead + n + 8, 0);
  std::uint8_t* p = block.data() + kPrefixSize;
  p[0] = std::uint8_t(table);
  p[1] = std::uint8_t(table >> 8);
  SerializeTree(tree, p + 2);
  p += table;
  StoreLE32(p, n);
  p[4] = std::uint8_t(total % 8 ? total % 8 : 8);
  EncodeSymbols(tree, data, length, p + kRecordHead);
  block.resize(block.size() - 8);
  return true;
}

// The decoder's tree: children of inner nodes 256..510; a child below 256 is the leaf of that byte.
// Long payloads also get a table indexed by the next kLookupBits bits, which gives one or two whole
// codes per look-up; codes longer than the table go on bit by bit from the node it reached.
class DecodeTree {
 public:
  static constexpr int kLookupBits = 12;

  bool ReadTree(const std::uint8_t* table, std::uint32_t tableSize) {
    if (tableSize < kMinTable || tableSize > kMaxTable) return false;
    std::uint32_t bitCount = (tableSize - 2) * 8;
    const std::uint8_t* bits = table + 2;
    std::uint32_t pos = 0;
    auto bit = [&]() { return (bits[pos >> 3] >> (7 - (pos & 7))) & 1; };
    if (bitCount == 0 || !bit()) return false;  // our encoders never send a tree without an inner root
    ++pos;
    int next = kLeafSlots;
    // Each pending entry is a child slot still to be read: node * 2 + side.
    std::array<std::int16_t, kNodeSlots + 1> pending;
    int depth = 0;
    int root = next++;
    pending[depth++] = std::int16_t(root * 2 + 1);
    pending[depth++] = std::int16_t(root * 2);
    while (depth) {
      int slot = pending[--depth];
      if (pos >= bitCount) return false;
      int child;
      if (bit()) {
        ++pos;
        if (next >= kNodeSlots) return false;
        child = next++;
        pending[depth++] = std::int16_t(child * 2 + 1);
        pending[depth++] = std::int16_t(child * 2);
      } else {
        ++pos;
        if (pos + 8 > bitCount) return false;
        child = 0;
        for (int i = 0; i < 8; ++i, ++pos) child = child << 1 | bit();
      }
      children_[slot / 2 - kLeafSlots][slot & 1] = std::int16_t(child);
    }
    return true;
  }

  // Decodes the codes of the data record into out, at most cap bytes; false when a complete code
  // would pass cap. An incomplete code at the very end is ignored.
  bool DecodeSymbols(const std::uint8_t* data, std::uint64_t totalBits, std::uint8_t* out, std::uint32_t cap,
                     std::uint32_t& written) {
    std::uint64_t pos = 0;
    std::uint32_t o = 0;
    if (totalBits >= kTableWorthBits) {
      BuildLookup();
      while (pos + 64 <= totalBits && cap - o >= 16) {
        // 57 or more valid bits: four look-ups of at most 12 bits each, up to three codes each.
        std::uint64_t w = LoadBE64(data + (pos >> 3)) << (pos & 7);
        for (int i = 0; i < 4; ++i) {
          std::uint32_t e = lookup_[w >> (64 - kLookupBits)];
          if (e & kNodeFlag) {
            std::uint64_t rest = pos + kLookupBits;
            int symbol = WalkFrom(int(e >> 8), data, totalBits, rest);
            // The bits end inside this code: it is the incomplete one at the very end.
            if (symbol < 0) {
              written = o;
              return true;
            }
            out[o++] = std::uint8_t(symbol);
            pos = rest;
            break;
          }
          // All symbol slots are written (and a byte more, within the slack); the count says how
          // many are real. The length sits in the low bits, so the shift takes the entry as it is.
          std::uint32_t symbols = e >> 8;
          if constexpr (std::endian::native == std::endian::big) symbols = __builtin_bswap32(symbols);
          std::memcpy(out + o, &symbols, 4);
          o += (e >> 4) & 3;
          w <<= e & 15;
          pos += e & 15;
        }
      }
    }
    while (pos < totalBits) {
      int symbol = WalkFrom(kLeafSlots, data, totalBits, pos);
      if (symbol < 0) break;
      if (o == cap) return false;
      out[o++] = std::uint8_t(symbol);
    }
    written = o;
    return true;
  }

 private:
  static constexpr std::uint32_t kNodeFlag = 0x80;
  static constexpr std::uint64_t kTableWorthBits = 1 << 14;  // shorter data decodes faster without a table

  int Child(int node, int side) const { return children_[node - kLeafSlots][side]; }

  // Walks one code bit by bit; -1 (pos unchanged) when the bits end inside it.
  int WalkFrom(int node, const std::uint8_t* data, std::uint64_t totalBits, std::uint64_t& pos) const {
    std::uint64_t p = pos;
    while (node >= kLeafSlots) {
      if (p >= totalBits) return -1;
      node = Child(node, (data[p >> 3] >> (7 - (p & 7))) & 1);
      ++p;
    }
    pos = p;
    return node;
  }

  // Entry: the total code length in bits 0..3 and the symbol count in bits 4..5 of up to three
  // symbols whose codes fit in kLookupBits bits, the symbols in bits 8..31 in output order. A code
  // longer than the table: kNodeFlag and the inner node reached in bits 8 and up.
  void BuildLookup() {
    struct Item {
      int node;
      std::uint32_t prefix;
      int length;
    };
    std::array<Item, 2 * kLookupBits + 2> stack;  // depth-first: one pending sibling per level
    int depth = 0;
    stack[depth++] = {kLeafSlots, 0, 0};
    while (depth) {
      Item item = stack[--depth];
      if (item.node < kLeafSlots || item.length == kLookupBits) {
        int span = 1 << (kLookupBits - item.length);
        std::uint32_t entry = std::uint32_t(item.node) << 8 |
                              (item.node < kLeafSlots ? std::uint32_t(item.length) | 1u << 4 : kNodeFlag);
        std::fill_n(single_.begin() + (item.prefix << (kLookupBits - item.length)), span, entry);
        continue;
      }
      for (int side = 0; side < 2; ++side)
        stack[depth++] = {Child(item.node, side), item.prefix << 1 | std::uint32_t(side), item.length + 1};
    }
    constexpr std::uint32_t mask = (1u << kLookupBits) - 1;
    for (std::uint32_t i = 0; i <= mask; ++i) {
      std::uint32_t entry = single_[i];
      if (!(entry & kNodeFlag)) {
        for (unsigned count = 1; count < 3; ++count) {
          unsigned used = entry & 15;
          std::uint32_t next = single_[(i << used) & mask];
          unsigned total = used + (next & 15);
          if (next & kNodeFlag || total > kLookupBits) break;
          entry = (entry & ~0xFFu) | (next >> 8 & 0xFF) << (8 * (count + 1)) | total | (count + 1) << 4;
        }
      }
      lookup_[i] = entry;
    }
  }

  std::array<std::array<std::int16_t, 2>, kNodeSlots - kLeafSlots> children_{};
  std::array<std::uint32_t, 1 << kLookupBits> single_{};
  std::array<std::uint32_t, 1 << kLookupBits> lookup_{};
};

DWORD HuffmanDecodePasses(const std::uint8_t* block, std::uint32_t length, std::uint32_t decodedSize,
                          std::vector<std::uint8_t>& output) {
  std::uint32_t pos = 6;
  std::uint32_t passes = 1;
  if (block[pos++] != 0) {
    if (pos >= length) return ERROR_INVALID_PARAMETER;
    passes = block[pos++];
  }
  std::vector<std::uint8_t> current, next;  // input and output of the passes before the last
  // A limit of this transport's own choosing: nothing here writes more than one pass, and without it 255
  // passes that copy S bytes each could be asked for. A block whose passes together decode to more than
  // four times the larger of payload and block is refused, whoever made it.
  std::uint64_t budget = kPassWorkFactor * std::max(decodedSize, length);
  const std::uint8_t* in = block;
  std::uint32_t inLength = length;
  auto tree = std::make_unique<DecodeTree>();
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    if (inLength - pos < 2) return ERROR_INVALID_PARAMETER;
    std::uint32_t table = std::uint32_t(in[pos]) | std::uint32_t(in[pos + 1]) << 8;
    if (table > inLength - pos || !tree->ReadTree(in + pos, table)) return ERROR_INVALID_PARAMETER;
    pos += table;
    if (inLength - pos < kRecordHead) return ERROR_INVALID_PARAMETER;
    std::uint32_t n = LoadLE32(in + pos);
    std::uint32_t lastBits = in[pos + 4];
    pos += kRecordHead;
    if (n > inLength - pos || (n && (lastBits < 1 || lastBits > 8))) return ERROR_INVALID_PARAMETER;
    std::uint64_t totalBits = n ? (std::uint64_t(n) - 1) * 8 + lastBits : 0;
    bool last = pass + 1 == passes;
    // Every code takes a bit at least, which bounds the output before anything is allocated.
    std::uint32_t cap = std::uint32_t(std::min<std::uint64_t>({decodedSize, totalBits, budget}));
    if (last && cap < decodedSize) return ERROR_INVALID_PARAMETER;
    // The last pass decodes straight into the caller's buffer, reusing what it has allocated.
    std::vector<std::uint8_t>& out = last ? output : next;
    if (last) std::vector<std::uint8_t>().swap(next);
    std::uint32_t written = 0;
    try {
      out.resize(cap);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!tree->DecodeSymbols(in + pos, totalBits, out.data(), cap, written)) return ERROR_INVALID_PARAMETER;
    out.resize(written);
    if (last) return written == decodedSize ? 0 : ERROR_INVALID_PARAMETER;
    budget -= written;
    current.swap(next);
    in = current.data();
    inLength = written;
    pos = 0;
  }
  // No pass at all: only an empty payload can be meant.
  return decodedSize == 0 ? 0 : ERROR_INVALID_PARAMETER;
}

}  // namespace

bool HuffmanCompressBlock(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& compressedLength) {
  std::vector<std::uint8_t> block;
  try {
    if (!buffer || !HuffmanEncode(buffer, length, block)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  block[0] = '!';
  block[1] = '*';
  StoreLE32(block.data() + 2, length);
  block[6] = 0;
  std::memcpy(buffer, block.data(), block.size());
  compressedLength = std::uint32_t(block.size());
  return true;
}

DWORD HuffmanDecompressBlock(const std::uint8_t* input, std::uint32_t length, std::vector<std::uint8_t>& output,
                             std::uint32_t maxDecoded) {
  // The output is not cleared first: a buffer the caller reuses is overwritten without being zeroed.
  try {
    if (length <= kPrefixSize || input[0] != '!' || input[1] != '*') {
      output.assign(input, input + length);
      return 0;
    }
    std::uint32_t decodedSize = LoadLE32(input + 2);
    DWORD status = decodedSize > maxDecoded ? ERROR_INVALID_PARAMETER
                                            : HuffmanDecodePasses(input, length, decodedSize, output);
    if (status) output.clear();
    return status;
  } catch (const std::bad_alloc&) {
    output.clear();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool CNetCom_Comp_Huff::Compress(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload) {
  std::uint32_t length = 0;
  headerFlag = payload.size() <= UINT32_MAX &&
               HuffmanCompressBlock(payload.data(), std::uint32_t(payload.size()), length);
  if (headerFlag) payload.resize(length);
  return true;
}

bool CNetCom_Comp_Huff::Decompress(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                                   std::optional<std::vector<std::uint8_t>>& output) {
  output.reset();
  if (!headerFlag) return true;
  std::vector<std::uint8_t> decoded;
  if (HuffmanDecompressBlock(input, length, decoded) != 0) return false;
  output = std::move(decoded);
  return true;
}

}  // namespace NetworkCom::Support

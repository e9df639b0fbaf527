#include "agent/protocol/huffman.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "agent/protocol/bytes.h"

namespace kes::agent {

namespace {

constexpr int kLeaves = 256;
constexpr int kNodes = 511;
constexpr std::size_t kMaxTreeBlock = 322;
constexpr std::size_t kDataHead = 8;
constexpr unsigned kLookupBits = 11;
// The code bytes from which a pass is decoded through the look-up table.
constexpr std::uint32_t kTabledCodes = 256;
// What a pass may write past its end.
constexpr std::size_t kPassSlack = 8;

// The header ReadHead reads: marker, declared size, the multi-pass flag and with it the pass count.
// Where the outermost pass goes.
std::size_t WriteHead(std::uint8_t* block, std::uint32_t declared, bool multiPass, unsigned passes) {
  std::memcpy(block, CHuffmanCoder::kMagic, 4);
  StoreU32(block + 4, declared);
  block[8] = multiPass ? 1 : 0;
  if (!multiPass) return CHuffmanCoder::kHeadSize;
  block[CHuffmanCoder::kHeadSize] = static_cast<std::uint8_t>(passes);
  return CHuffmanCoder::kHeadSize + 1;
}

// The decoder's tree.
struct Node {
  std::int32_t symbol;
  Node* left;
  Node* right;
};

// The decoder's working state; the caller keeps it on its stack. Only the nodes a pass's tree reaches are
// read, and its reading writes each of them first.
struct State {
  Node nodes[kNodes];
  int next;
  Node* root;

  void Reset() {
    next = kLeaves;
    root = nullptr;
  }
};

// The coder's tree and codes, kept on the caller's stack. Nodes are indexes: leaves by byte value, then
// the joins as made. Only the values that occur are written, and only they are read.
struct CodeTree {
  std::uint64_t weight[kNodes];
  std::uint16_t left[kNodes - kLeaves];
  std::uint16_t right[kNodes - kLeaves];
  std::uint8_t values[kLeaves];
  int leaves;
  int root;
  // Each value's code, first bit highest, and its length; read by the encoder once a byte.
  std::uint64_t code[kLeaves];
  std::uint32_t depth[kLeaves];
  unsigned deepest;
  std::uint64_t codeBits;
};

// Byte counts kept in four tables a byte apart: a run of one value (the zero halves of UTF-16 text) then
// does not wait on its own last increment at every byte. Below 4 GiB, so that no count overflows.
void CountBytes(const std::uint8_t* input, std::size_t length, std::uint32_t (&counts)[kLeaves]) {
  std::uint32_t lanes[4][kLeaves] = {};
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    ++lanes[0][input[i]];
    ++lanes[1][input[i + 1]];
    ++lanes[2][input[i + 2]];
    ++lanes[3][input[i + 3]];
    ++lanes[0][input[i + 4]];
    ++lanes[1][input[i + 5]];
    ++lanes[2][input[i + 6]];
    ++lanes[3][input[i + 7]];
  }
  for (; i < length; ++i) ++lanes[0][input[i]];
  for (int v = 0; v < kLeaves; ++v) counts[v] = lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
}

// The values that occur become the leaves, in value order.
template <typename Count>
void TakeLeaves(CodeTree& t, const Count (&counts)[kLeaves]) {
  t.leaves = 0;
  for (int v = 0; v < kLeaves; ++v) {
    if (!counts[v]) continue;
    t.weight[v] = counts[v];
    t.values[t.leaves++] = static_cast<std::uint8_t>(v);
  }
}

// Builds the tree of the leaves' weights; false when fewer than two byte values occur. The two lightest
// nodes are joined, the lighter going right; of equal weights the node made first counts as the lighter,
// except that of the two oldest nodes still free the younger does. (The tree, and so what later passes
// make of its codes, is the one the coder has always built.) Nodes are taken in the order of weight, then
// making order (node indexes): the leaves sorted once, the joins as they are made, which is already that
// order since each weighs at least the one before; a node the tie rule puts back waits in a slot of its
// own, which never holds two.
bool BuildTree(CodeTree& t) {
  const int leafCount = t.leaves;
  if (leafCount < 2) return false;
  // The free nodes as bits, so the two oldest are found a word at a time.
  std::uint64_t free[(kNodes + 63) / 64] = {};
  auto setFree = [&](int index, bool on) {
    if (on) free[index / 64] |= std::uint64_t(1) << (index % 64);
    else free[index / 64] &= ~(std::uint64_t(1) << (index % 64));
  };
  // The first free node at or after `from`; there always is one while two nodes are free.
  auto nextFree = [&](int from) {
    int word = from / 64;
    std::uint64_t bits = free[word] & (~std::uint64_t(0) << (from % 64));
    while (!bits) bits = free[++word];
    return word * 64 + __builtin_ctzll(bits);
  };
  // Keys: weight above, node index below.
  auto key = [&](int n) { return t.weight[n] << 9 | static_cast<std::uint64_t>(n); };
  std::uint64_t leaves[kLeaves], joins[kLeaves];
  for (int l = 0; l < leafCount; ++l) {
    leaves[l] = key(t.values[l]);
    setFree(t.values[l], true);
  }
  std::sort(leaves, leaves + leafCount);
  constexpr std::uint64_t kNone = ~std::uint64_t(0);
  int nextLeaf = 0, firstJoin = 0, joinCount = 0, size = leafCount;
  std::uint64_t slot = kNone;
  auto top = [&] {
    std::uint64_t k = slot;
    if (nextLeaf < leafCount && leaves[nextLeaf] < k) k = leaves[nextLeaf];
    if (firstJoin < joinCount && joins[firstJoin] < k) k = joins[firstJoin];
    return k;
  };
  auto pop = [&] {
    const std::uint64_t k = top();
    if (k == slot) slot = kNone;
    else if (nextLeaf < leafCount && k == leaves[nextLeaf]) ++nextLeaf;
    else ++firstJoin;
    --size;
    const int n = static_cast<int>(k & 0x1FF);
    setFree(n, false);
    return n;
  };
  int oldest = 0;
  while (size > 1) {
    oldest = nextFree(oldest);
    const int second = nextFree(oldest + 1);
    int lightest = pop();
    int other = pop();
    if (lightest == oldest && other == second && t.weight[oldest] == t.weight[second]) {
      std::swap(lightest, other);
    } else if (other == oldest && size > 0 && t.weight[second] == t.weight[oldest] &&
               static_cast<int>(top() & 0x1FF) == second) {
      const int taken = pop();
      slot = key(other);
      setFree(other, true);
      ++size;
      other = taken;
    }
    const int parent = kLeaves + joinCount;
    t.weight[parent] = t.weight[lightest] + t.weight[other];
    t.left[joinCount] = static_cast<std::uint16_t>(other);
    t.right[joinCount] = static_cast<std::uint16_t>(lightest);
    joins[joinCount++] = key(parent);
    setFree(parent, true);
    ++size;
  }
  t.root = pop();
  return true;
}

// A code and the 7 bits a byte of output may hold back must fit a word, so depths above 56 are refused;
// inputs below 4 GiB never reach 47.
constexpr unsigned kDeepest = 56;

void StoreBigEndian64(std::uint8_t* out, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}

// Bits first bit highest into a word, whose whole bytes go out at each store; each store writes a word
// of which only the whole bytes stay, into the room behind the output, and the last one also leaves the
// bits of a last part byte.
struct BitWriter {
  std::uint8_t* out;
  std::uint64_t acc = 0;
  unsigned used = 0;
  // Bits of a code (highest first, the rest 0) while used + its length stays below 64.
  void Add(std::uint64_t code, unsigned length) {
    acc |= code >> used;
    used += length;
  }
  void Flush() {
    StoreBigEndian64(out, acc);
    out += used / 8;
    acc <<= used & ~7u;
    used %= 8;
  }
};

// Gives each leaf its code and writes the pre-order tree (a 1 for a join, a 0 and the value's 8 bits
// for a leaf) through `tree`; false when a code would be deeper than kDeepest. At most 255 joins of one
// bit and 256 leaves of nine: kMaxTreeBlock - 2 bytes.
bool AssignCodes(CodeTree& t, BitWriter& treeOut) {
  struct Pending {
    int node;
    unsigned depth;
    std::uint64_t code;
  };
  // The right children of the joins on the path wait; the walk goes left.
  Pending stack[kDeepest + 1];
  int waiting = 0;
  BitWriter tree = treeOut;
  unsigned deepest = 0;
  std::uint64_t codeBits = 0;
  Pending p{t.root, 0, 0};
  for (;;) {
    while (p.node >= kLeaves) {
      if (p.depth >= kDeepest) return false;
      tree.Add(std::uint64_t(1) << 63, 1);
      tree.Flush();
      const int join = p.node - kLeaves;
      stack[waiting++] = {t.right[join], p.depth + 1, p.code << 1 | 1};
      p = {t.left[join], p.depth + 1, p.code << 1};
    }
    if (p.depth == 0 || p.depth > kDeepest) return false;
    t.code[p.node] = p.code << (64 - p.depth);
    t.depth[p.node] = p.depth;
    deepest = std::max(deepest, p.depth);
    codeBits += t.weight[p.node] * p.depth;
    tree.Add(std::uint64_t(p.node) << 55, 9);
    tree.Flush();
    if (!waiting) break;
    p = stack[--waiting];
  }
  t.deepest = deepest;
  t.codeBits = codeBits;
  treeOut = tree;
  return true;
}

std::size_t TreeBlockSize(unsigned leaves) { return 2 + (10 * leaves - 1 + 7) / 8; }

// The whole bytes the codes of any tree of these counts take at least: no code is shorter, summed over
// the data, than its entropy (sum of c * log2(length / c)). Kept a bit below that against rounding.
std::uint64_t EntropyBytes(const CodeTree& t, std::size_t length) {
  // c * log2(c) of the counts a message's later passes mostly have, worked out once.
  constexpr std::size_t kTabled = 4096;
  static const auto tabled = [] {
    std::array<double, kTabled> table{};
    for (std::size_t c = 1; c < kTabled; ++c) table[c] = double(c) * std::log2(double(c));
    return table;
  }();
  const auto cLogC = [&](std::uint64_t c) { return c < kTabled ? tabled[c] : double(c) * std::log2(double(c)); };
  // Values that do not occur add nothing, so the sum is the same over the leaves alone.
  double sum = 0;
  for (int l = 0; l < t.leaves; ++l) sum += cLogC(t.weight[t.values[l]]);
  const double whole = cLogC(length);
  const double bits = whole - sum - 1.0 - whole * 1e-9;
  return bits > 0 ? static_cast<std::uint64_t>(bits / 8) : 0;
}

// The codes of a group of bytes go in before the whole bytes move on: with codes of at most 56 bits over
// the group's size, they and the 7 bits held back fit the word.
template <std::size_t... K>
void EncodeBytes(const CodeTree& t, const std::uint8_t* input, std::size_t length, std::uint8_t* out,
                 std::index_sequence<K...>) {
  constexpr std::size_t kGroup = sizeof...(K);
  BitWriter w{out};
  const std::uint8_t* const end = input + length;
  const std::uint8_t* const groupsEnd = input + length / kGroup * kGroup;
  for (; input != groupsEnd; input += kGroup) {
    (w.Add(t.code[input[K]], t.depth[input[K]]), ...);
    w.Flush();
  }
  for (; input != end; ++input) {
    w.Add(t.code[*input], t.depth[*input]);
    w.Flush();
  }
}

template <std::size_t Group>
void EncodeGroups(const CodeTree& t, const std::uint8_t* input, std::size_t length, std::uint8_t* out) {
  EncodeBytes(t, input, length, out, std::make_index_sequence<Group>());
}

void Encode(const CodeTree& t, const std::uint8_t* input, std::size_t length, std::uint8_t* out) {
  using Encoder = void (*)(const CodeTree&, const std::uint8_t*, std::size_t, std::uint8_t*);
  static constexpr Encoder kByGroup[] = {EncodeGroups<1>, EncodeGroups<2>, EncodeGroups<3>, EncodeGroups<4>,
                                         EncodeGroups<5>, EncodeGroups<6>, EncodeGroups<7>, EncodeGroups<8>};
  kByGroup[std::min(kDeepest / t.deepest, 8u) - 1](t, input, length, out);
}

// Whether a pass of `passSize` bytes over `length` saves more than 2 percent of them, the gain a later pass
// of a multi-pass run must bring to be kept.
bool SavesEnough(std::uint64_t passSize, std::uint64_t length) {
  return (1.0 - double(passSize) / double(length)) * 100.0 > 2.0;
}

// One pass over input into out (tree block and data block; out holds at least `length` + kPassSlack
// bytes), its size in `produced`; false when no tree or no gain. A later pass of a multi-pass run must
// save more than 2 % of its input; its size is known from the byte counts before anything is encoded,
// and a pass whose tree alone would cost that much is not planned at all.
bool RunPass(CodeTree& t, const std::uint8_t* input, std::size_t length, bool later, std::uint8_t* out,
             std::size_t& produced) {
  std::uint32_t counts[kLeaves];
  CountBytes(input, length, counts);
  TakeLeaves(t, counts);
  const unsigned leaves = static_cast<unsigned>(t.leaves);
  if (leaves < 2 || TreeBlockSize(leaves) + kDataHead >= length) return false;
  if (later && !SavesEnough(TreeBlockSize(leaves) + kDataHead + (length + 7) / 8, length)) return false;
  // Nor one that could not save enough even at its bytes' entropy, below which no tree's codes go.
  if (later && !SavesEnough(TreeBlockSize(leaves) + kDataHead + EntropyBytes(t, length), length)) return false;
  // The tree goes out while the codes are given; a pass that is not kept leaves it in its unused buffer.
  BitWriter tree{out + 2};
  if (!BuildTree(t) || !AssignCodes(t, tree)) return false;
  const std::uint64_t codeBits = t.codeBits;
  const std::uint64_t codeBytes = (codeBits + 7) / 8;
  const std::size_t treeBlock = TreeBlockSize(leaves);
  const std::uint64_t passSize = treeBlock + kDataHead + codeBytes;
  if (passSize >= length || codeBytes > 0xFFFFFFFFu) return false;
  if (later && !SavesEnough(passSize, length)) return false;
  out[0] = static_cast<std::uint8_t>(treeBlock);
  out[1] = static_cast<std::uint8_t>(treeBlock >> 8);
  std::uint8_t* head = out + treeBlock;
  StoreU32(head, static_cast<std::uint32_t>(codeBytes));
  head[4] = codeBits % 8 ? static_cast<std::uint8_t>(codeBits % 8) : 8;
  head[5] = head[6] = head[7] = 0;
  Encode(t, input, length, head + kDataHead);
  produced = static_cast<std::size_t>(passSize);
  return true;
}

// Reads the pre-order tree; false when the bits run out or the node table would overflow.
bool ReadTree(State& s, const std::uint8_t* bits, std::size_t bitCount, std::size_t& pos, Node*& out, int depth) {
  if (pos >= bitCount || depth > kLeaves) return false;
  const bool internal = (bits[pos / 8] >> (7 - pos % 8)) & 1;
  ++pos;
  if (!internal) {
    if (pos + 8 > bitCount) return false;
    // The value's 8 bits, from one byte or from the end of one and the start of the next.
    const unsigned at = pos % 8;
    const std::uint8_t* byte = bits + pos / 8;
    const int value = at ? (byte[0] << at | byte[1] >> (8 - at)) & 0xFF : byte[0];
    pos += 8;
    out = &s.nodes[value];
    *out = Node{value, nullptr, nullptr};
    return true;
  }
  if (s.next >= kNodes) return false;
  Node* node = &s.nodes[s.next++];
  out = node;
  return ReadTree(s, bits, bitCount, pos, node->left, depth + 1) &&
         ReadTree(s, bits, bitCount, pos, node->right, depth + 1);
}

// A look-up entry: the length in bits of a whole code and its byte value above it, or with a length of 0
// the index of the node a longer code has reached.
using LookupEntry = std::uint32_t;
constexpr LookupEntry Entry(unsigned valueOrNode, unsigned length) { return valueOrNode << 8 | length; }
constexpr unsigned EntryLength(LookupEntry e) { return e & 0xFF; }
constexpr unsigned EntryValue(LookupEntry e) { return e >> 8; }

// The look-up entries below a node reached by `used` bits of `bits`: a leaf takes every pattern that
// begins with its code, four to a store, a node still joined after kLookupBits bits the one pattern that
// leads to it.
void FillLookup(const State& s, const Node* node, unsigned bits, unsigned used, LookupEntry* table) {
  if (!node->left) {
    const unsigned spare = kLookupBits - used;
    const LookupEntry entry = Entry(static_cast<unsigned>(node->symbol), used);
    LookupEntry* const at = table + (bits << spare);
    const unsigned count = 1u << spare;
    if (count < 4) {
      std::fill_n(at, count, entry);
      return;
    }
    const LookupEntry four[4] = {entry, entry, entry, entry};
    for (unsigned i = 0; i < count; i += 4) std::memcpy(at + i, four, sizeof four);
    return;
  }
  if (used == kLookupBits) {
    table[bits] = Entry(static_cast<unsigned>(node - s.nodes), 0);
    return;
  }
  FillLookup(s, node->left, bits << 1, used + 1, table);
  FillLookup(s, node->right, bits << 1 | 1, used + 1, table);
}

// Decodes the one pass that fills input exactly; the output may not pass limit bytes.
DWORD DecodePass(State& s, const std::uint8_t* input, std::size_t length, std::size_t limit,
                 std::vector<std::uint8_t>& out) {
  s.Reset();
  if (length < 2) return ERROR_INVALID_PARAMETER;
  const std::size_t treeBlock = std::size_t(input[0]) | std::size_t(input[1]) << 8;
  if (treeBlock < 3 || treeBlock > kMaxTreeBlock || treeBlock + kDataHead > length) return ERROR_INVALID_PARAMETER;
  // The root is internal: its bit is 1 and it has both subtrees.
  const std::size_t bitCount = (treeBlock - 2) * 8;
  if (!((input[2] >> 7) & 1)) return ERROR_INVALID_PARAMETER;
  s.root = &s.nodes[s.next++];
  std::size_t treePos = 1;
  if (!ReadTree(s, input + 2, bitCount, treePos, s.root->left, 1) ||
      !ReadTree(s, input + 2, bitCount, treePos, s.root->right, 1))
    return ERROR_INVALID_PARAMETER;
  const std::uint8_t* head = input + treeBlock;
  const std::uint32_t codeBytes = LoadU32(head);
  const unsigned lastBits = head[4];
  if (codeBytes != length - treeBlock - kDataHead) return ERROR_INVALID_PARAMETER;
  if (codeBytes != 0 && (lastBits < 1 || lastBits > 8)) return ERROR_INVALID_PARAMETER;
  const std::uint8_t* codes = head + kDataHead;
  // Every code has at least one bit, so no pass yields more bytes than it has code bits.
  const std::size_t room = limit < std::size_t(codeBytes) * 8 ? limit : std::size_t(codeBytes) * 8;
  try {
    out.resize(room);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::uint8_t* const first = out.data();
  std::uint8_t* const end = first + room;
  std::uint8_t* next = first;
  const std::uint64_t totalBits = codeBytes == 0 ? 0 : std::uint64_t(codeBytes - 1) * 8 + lastBits;
  auto bitAt = [&](std::uint64_t pos) { return (codes[pos / 8] >> (7 - pos % 8)) & 1; };
  auto emitLeaf = [&](const Node* leaf) {
    if (next == end) return false;
    *next++ = static_cast<std::uint8_t>(leaf->symbol);
    return true;
  };
  // Codes of up to kLookupBits bits are decoded by one look-up; longer ones continue from the node reached.
  // Filling the table costs what walking the tree for some 2,000 bits does: the codes of a short pass (a
  // request, a small answer) are all walked.
  LookupEntry table[1u << kLookupBits];
  const std::uint64_t tabled = codeBytes >= kTabledCodes ? totalBits : 0;
  if (tabled) FillLookup(s, s.root, 0, 0, table);
  std::uint64_t pos = 0;
  // A word read at pos's byte holds 57 bits or more from pos: the codes of up to five look-ups come out of
  // it by shifts, none of them waiting on a read placed by the one before.
  // While the output has room for all five, none is checked for it.
  constexpr unsigned kWordCodes = 57 / kLookupBits;
  while (pos + kWordCodes * kLookupBits <= tabled && pos / 8 + 8 <= codeBytes && end - next >= kWordCodes) {
    std::uint64_t word;
    std::memcpy(&word, codes + pos / 8, 8);
    word = __builtin_bswap64(word) << (pos % 8);
    // The look-ups one after another while their codes are whole; a longer one is walked on from its node.
    std::size_t taken = 0;
#pragma GCC unroll 5
    for (; taken < kWordCodes; ++taken) {
      const LookupEntry e = table[word >> (64 - kLookupBits)];
      const unsigned length = EntryLength(e);
      if (!length) break;
      next[taken] = static_cast<std::uint8_t>(EntryValue(e));
      pos += length;
      word <<= length;
    }
    next += taken;
    if (taken == kWordCodes) continue;
    pos += kLookupBits;
    const Node* node = &s.nodes[EntryValue(table[word >> (64 - kLookupBits)])];
    while (node->left && pos < totalBits) node = bitAt(pos++) ? node->right : node->left;
    if (node->left || !emitLeaf(node)) return ERROR_INVALID_PARAMETER;
  }
  // The window reads three bytes from pos's byte.
  const std::uint64_t fastEnd = codeBytes >= 3 ? std::uint64_t(codeBytes - 2) * 8 : 0;
  while (pos + kLookupBits <= tabled && pos < fastEnd) {
    const std::uint8_t* p = codes + pos / 8;
    const std::uint32_t window = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    const LookupEntry e = table[(window >> (24 - kLookupBits - pos % 8)) & ((1u << kLookupBits) - 1)];
    if (EntryLength(e)) {
      if (next == end) return ERROR_INVALID_PARAMETER;
      *next++ = static_cast<std::uint8_t>(EntryValue(e));
      pos += EntryLength(e);
      continue;
    }
    pos += kLookupBits;
    const Node* node = &s.nodes[EntryValue(e)];
    while (node->left && pos < totalBits) node = bitAt(pos++) ? node->right : node->left;
    if (node->left) return ERROR_INVALID_PARAMETER;
    if (!emitLeaf(node)) return ERROR_INVALID_PARAMETER;
  }
  const Node* node = s.root;
  for (; pos < totalBits; ++pos) {
    node = bitAt(pos) ? node->right : node->left;
    if (node->left) continue;
    if (!emitLeaf(node)) return ERROR_INVALID_PARAMETER;
    node = s.root;
  }
  out.resize(static_cast<std::size_t>(next - first));
  return node == s.root ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace

bool CHuffmanCoder::ReadHead(const std::uint8_t* input, std::size_t length, BlockHead& head) {
  if (length <= kHeadSize || std::memcmp(input, kMagic, 4) != 0) return false;
  head.declared = LoadU32(input + 4);
  head.passes = input[8] ? input[kHeadSize] : 1;
  head.body = kHeadSize + (input[8] ? 1 : 0);
  return true;
}

bool CHuffmanCoder::Compress(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& outLength, int multiPass,
                             std::uint32_t maxExpansion) {
  // Passes alternate between two buffers the thread keeps; the first reads the caller's buffer itself.
  thread_local std::vector<std::uint8_t> scratch[2];
  CodeTree tree;
  const std::uint8_t* input = buffer;
  std::size_t inputLength = length;
  unsigned passes = 0;
  while (passes < 255) {
    std::vector<std::uint8_t>& out = scratch[passes % 2];
    if (out.size() < inputLength + kPassSlack) out.resize(inputLength + kPassSlack);
    std::size_t produced = 0;
    if (!RunPass(tree, input, inputLength, multiPass && passes > 0, out.data(), produced)) break;
    // A tighter block than the reader takes: the passes so far are the block.
    if (maxExpansion && (kHeadSize + (multiPass ? 1 : 0) + std::uint64_t(produced)) * maxExpansion < length) break;
    input = out.data();
    inputLength = produced;
    ++passes;
    if (!multiPass) break;
  }
  const std::size_t total = kHeadSize + (multiPass ? 1 : 0) + inputLength;
  const bool packed = passes > 0 && total < length;
  if (packed) {
    const std::size_t at = WriteHead(buffer, length, multiPass, passes);
    std::memmove(buffer + at, input, inputLength);
    outLength = static_cast<std::uint32_t>(total);
  }
  // A large message's room does not stay held by every thread that sent one.
  for (auto& b : scratch)
    if (b.capacity() > kKeptPassBuffer) std::vector<std::uint8_t>().swap(b);
  return packed;
}

DWORD CHuffmanCoder::Decompress(const std::uint8_t* input, std::size_t length, std::vector<std::uint8_t>& out,
                                std::uint32_t maxLength) {
  out.clear();
  try {
    BlockHead head;
    if (!ReadHead(input, length, head)) {
      out.assign(input, input + length);
      return ERROR_SUCCESS;
    }
    const std::uint32_t declared = head.declared;
    const unsigned passes = head.passes;
    if (declared > maxLength || passes == 0) return ERROR_INVALID_PARAMETER;
    const std::uint8_t* body = input + head.body;
    const std::size_t bodyLength = length - head.body;
    State state;
    // The outermost pass reads the payload where it lies.
    std::vector<std::uint8_t> current, next;
    for (unsigned p = 0; p < passes; ++p) {
      const std::uint8_t* from = p == 0 ? body : current.data();
      const std::size_t size = p == 0 ? bodyLength : current.size();
      if (const DWORD error = DecodePass(state, from, size, declared, next)) return error;
      // Every pass but the first a coder ran saved it more than 2 percent, or it would not have been kept:
      // held to that, the passes together decode at most some fifty times the message, not 255 times.
      if (p + 1 < passes && !SavesEnough(size, next.size())) return ERROR_INVALID_PARAMETER;
      current.swap(next);
    }
    if (current.size() != declared) return ERROR_INVALID_PARAMETER;
    out.swap(current);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    out.clear();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::array<std::string, 256> CHuffmanCoder::Codes(const std::uint8_t* data, std::size_t length) {
  std::array<std::string, 256> codes;
  std::uint64_t counts[kLeaves] = {};
  // Counted a stretch of 2 GiB at a time, below what one count holds.
  for (std::size_t at = 0; at < length;) {
    const std::size_t stretch = std::min<std::size_t>(length - at, std::size_t(1) << 31);
    std::uint32_t some[kLeaves];
    CountBytes(data + at, stretch, some);
    for (int v = 0; v < kLeaves; ++v) counts[v] += some[v];
    at += stretch;
  }
  CodeTree tree;
  TakeLeaves(tree, counts);
  std::uint8_t treeBits[kMaxTreeBlock + kPassSlack];
  BitWriter treeWriter{treeBits};
  if (!BuildTree(tree) || !AssignCodes(tree, treeWriter)) return codes;
  for (int l = 0; l < tree.leaves; ++l) {
    const int v = tree.values[l];
    for (unsigned b = 0; b < tree.depth[v]; ++b) codes[v].push_back((tree.code[v] >> (63 - b)) & 1 ? '1' : '0');
  }
  return codes;
}

}  // namespace kes::agent

#include "agent/protocol/huffman.h"

#include <cstring>
#include <new>

#include "agent/protocol/bytes.h"

namespace kes::agent {

namespace {

constexpr int kLeaves = 256;
constexpr int kNodes = 511;
constexpr std::size_t kMaxTreeBlock = 322;
constexpr std::size_t kDataHead = 8;
constexpr unsigned kLookupBits = 11;

struct Node {
  std::uint64_t weight;
  std::int32_t symbol;
  std::uint8_t depth;
  std::uint64_t code;
  Node* left;
  Node* right;
};

// The coder's working state; the caller keeps it on its stack.
struct State {
  Node nodes[kNodes];
  int next;
  Node* root;

  // Joined nodes are written whole when made; only the leaves start from nothing.
  void Reset() {
    for (int v = 0; v < kLeaves; ++v) nodes[v] = Node{0, -1, 0, 0, nullptr, nullptr};
    next = kLeaves;
    root = nullptr;
  }
};


// Builds the tree of byte counts with a heap of the lightest nodes; false when fewer than two byte values
// occur. The two lightest nodes are joined, the lighter going right; of equal weights the node made first
// counts as the lighter, except that of the two oldest nodes still free the younger does. (The tree, and so
// what later passes make of its codes, is the one the coder has always built.)
bool BuildTree(State& s, const std::uint64_t (&counts)[kLeaves]) {
  s.Reset();
  // Weight above, making order below; node indexes are the making order: leaves by value, then the joins.
  std::uint64_t heap[kLeaves];
  int size = 0;
  bool free[kNodes] = {};
  auto push = [&](Node* n) {
    free[n - s.nodes] = true;
    const std::uint64_t k = n->weight << 9 | static_cast<std::uint64_t>(n - s.nodes);
    int i = size++;
    while (i > 0 && heap[(i - 1) / 2] > k) {
      heap[i] = heap[(i - 1) / 2];
      i = (i - 1) / 2;
    }
    heap[i] = k;
  };
  auto pop = [&]() -> Node* {
    const std::uint64_t top = heap[0];
    const std::uint64_t last = heap[--size];
    int i = 0;
    for (;;) {
      int child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
      if (heap[child] >= last) break;
      heap[i] = heap[child];
      i = child;
    }
    if (size > 0) heap[i] = last;
    free[top & 0x1FF] = false;
    return &s.nodes[top & 0x1FF];
  };
  for (int v = 0; v < kLeaves; ++v) {
    if (!counts[v]) continue;
    s.nodes[v].weight = counts[v];
    s.nodes[v].symbol = v;
    push(&s.nodes[v]);
  }
  if (size < 2) return false;
  int oldest = 0;
  while (size > 1) {
    while (!free[oldest]) ++oldest;
    int second = oldest + 1;
    while (!free[second]) ++second;
    Node* const first = &s.nodes[oldest];
    Node* const next = &s.nodes[second];
    Node* lightest = pop();
    Node* other = pop();
    if (lightest == first && other == next && first->weight == next->weight) {
      std::swap(lightest, other);
    } else if (other == first && size > 0 && next->weight == first->weight && (heap[0] & 0x1FF) == unsigned(second)) {
      Node* const taken = pop();
      push(other);
      other = taken;
    }
    Node* parent = &s.nodes[s.next++];
    parent->weight = lightest->weight + other->weight;
    parent->left = other;
    parent->right = lightest;
    push(parent);
  }
  s.root = pop();
  return true;
}

bool BuildTree(State& s, const std::uint8_t* input, std::size_t length) {
  std::uint64_t counts[kLeaves] = {};
  for (std::size_t i = 0; i < length; ++i) ++counts[input[i]];
  return BuildTree(s, counts);
}

// Depths above 64 cannot be held in a code word; inputs below 4 GiB never reach them.
bool AssignCodes(Node* node, std::uint8_t depth, std::uint64_t code) {
  node->depth = depth;
  node->code = code;
  if (!node->left) {
    if (depth == 0 || depth > 64) return false;
    node->code = code << (64 - depth);
    return true;
  }
  if (depth >= 64) return false;
  return AssignCodes(node->left, depth + 1, code << 1) && AssignCodes(node->right, depth + 1, (code << 1) | 1);
}

struct BitWriter {
  std::uint8_t* out;
  std::uint32_t bits = 0;
  void Put(bool bit) {
    if (bits % 8 == 0) out[bits / 8] = 0;
    if (bit) out[bits / 8] |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
    ++bits;
  }
};

// At most 255 joined nodes of one bit and 256 leaves of nine: kMaxTreeBlock - 2 bytes.
void WriteTree(const Node* node, BitWriter& w) {
  if (!node->left) {
    w.Put(false);
    for (int b = 7; b >= 0; --b) w.Put((node->symbol >> b) & 1);
    return;
  }
  w.Put(true);
  WriteTree(node->left, w);
  WriteTree(node->right, w);
}

std::size_t TreeBlockSize(unsigned leaves) { return 2 + (10 * leaves - 1 + 7) / 8; }

// One pass over input into out (tree block and data block; out holds at least `length` bytes), its size
// in `produced`; false when no tree or no gain. A later pass of a multi-pass run must save more than 2 % of
// its input; its size is known from the byte counts before anything is encoded, and a pass whose tree
// alone would cost that much is not planned at all.
bool RunPass(State& s, const std::uint8_t* input, std::size_t length, bool later, std::uint8_t* out,
             std::size_t& produced) {
  std::uint64_t counts[kLeaves] = {};
  for (std::size_t i = 0; i < length; ++i) ++counts[input[i]];
  unsigned leaves = 0;
  for (const std::uint64_t c : counts) leaves += c != 0;
  auto saves = [&](std::uint64_t passSize) { return (1.0 - double(passSize) / double(length)) * 100.0 > 2.0; };
  if (leaves < 2 || TreeBlockSize(leaves) + kDataHead >= length) return false;
  if (later && !saves(TreeBlockSize(leaves) + kDataHead + (length + 7) / 8)) return false;
  if (!BuildTree(s, counts) || !AssignCodes(s.root, 0, 0)) return false;
  std::uint64_t codeBits = 0;
  for (int v = 0; v < kLeaves; ++v) codeBits += s.nodes[v].weight * s.nodes[v].depth;
  const std::uint64_t codeBytes = (codeBits + 7) / 8;
  const std::size_t treeBlock = TreeBlockSize(leaves);
  const std::uint64_t passSize = treeBlock + kDataHead + codeBytes;
  if (passSize >= length || codeBytes > 0xFFFFFFFFu) return false;
  if (later && !saves(passSize)) return false;
  out[0] = static_cast<std::uint8_t>(treeBlock);
  out[1] = static_cast<std::uint8_t>(treeBlock >> 8);
  BitWriter tree{out + 2};
  WriteTree(s.root, tree);
  std::uint8_t* head = out + treeBlock;
  StoreU32(head, static_cast<std::uint32_t>(codeBytes));
  head[4] = codeBits % 8 ? static_cast<std::uint8_t>(codeBits % 8) : 8;
  head[5] = head[6] = head[7] = 0;
  std::uint8_t* dst = head + kDataHead;
  std::uint64_t acc = 0;
  unsigned used = 0;
  auto flush = [&] {
    for (int b = 7; b >= 0; --b) *dst++ = static_cast<std::uint8_t>(acc >> (8 * b));
  };
  for (std::size_t i = 0; i < length; ++i) {
    const Node& leaf = s.nodes[input[i]];
    const unsigned d = leaf.depth;
    acc |= leaf.code >> used;
    if (used + d < 64) {
      used += d;
      continue;
    }
    flush();
    const unsigned fitted = 64 - used;
    acc = fitted < 64 ? leaf.code << fitted : 0;
    used = d - fitted;
  }
  for (unsigned b = 0; b < used; b += 8) *dst++ = static_cast<std::uint8_t>(acc >> (56 - b));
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
    int value = 0;
    for (int b = 0; b < 8; ++b, ++pos) value = (value << 1) | ((bits[pos / 8] >> (7 - pos % 8)) & 1);
    out = &s.nodes[value];
    out->symbol = value;
    return true;
  }
  if (s.next >= kNodes) return false;
  Node* node = &s.nodes[s.next++];
  out = node;
  return ReadTree(s, bits, bitCount, pos, node->left, depth + 1) &&
         ReadTree(s, bits, bitCount, pos, node->right, depth + 1);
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
  struct Entry {
    std::uint16_t node;   // the byte value of a whole code, else the index of the node reached
    std::uint8_t length;  // bits of a whole code; 0 when the walk must go on from the node
  };
  Entry table[1u << kLookupBits];
  for (unsigned pattern = 0; pattern < (1u << kLookupBits); ++pattern) {
    const Node* node = s.root;
    unsigned used = 0;
    while (node->left && used < kLookupBits)
      node = (pattern >> (kLookupBits - 1 - used++)) & 1 ? node->right : node->left;
    table[pattern] = node->left ? Entry{static_cast<std::uint16_t>(node - s.nodes), 0}
                                : Entry{static_cast<std::uint16_t>(node->symbol), static_cast<std::uint8_t>(used)};
  }
  std::uint64_t pos = 0;
  // The window reads three bytes from pos's byte.
  const std::uint64_t fastEnd = codeBytes >= 3 ? std::uint64_t(codeBytes - 2) * 8 : 0;
  while (pos + kLookupBits <= totalBits && pos < fastEnd) {
    const std::uint8_t* p = codes + pos / 8;
    const std::uint32_t window = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    const Entry& e = table[(window >> (24 - kLookupBits - pos % 8)) & ((1u << kLookupBits) - 1)];
    if (e.length) {
      if (next == end) return ERROR_INVALID_PARAMETER;
      *next++ = static_cast<std::uint8_t>(e.node);
      pos += e.length;
      continue;
    }
    pos += kLookupBits;
    const Node* node = &s.nodes[e.node];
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

bool CHuffmanCoder::Compress(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& outLength, int multiPass) {
  // Passes alternate between two buffers the thread keeps; the first reads the caller's buffer itself.
  thread_local std::vector<std::uint8_t> scratch[2];
  State state;
  const std::uint8_t* input = buffer;
  std::size_t inputLength = length;
  unsigned passes = 0;
  while (passes < 255) {
    std::vector<std::uint8_t>& out = scratch[passes % 2];
    if (out.size() < inputLength) out.resize(inputLength);
    std::size_t produced = 0;
    if (!RunPass(state, input, inputLength, multiPass && passes > 0, out.data(), produced)) break;
    input = out.data();
    inputLength = produced;
    ++passes;
    if (!multiPass) break;
  }
  const std::size_t total = kHeadSize + (multiPass ? 1 : 0) + inputLength;
  const bool packed = passes > 0 && total < length;
  if (packed) {
    std::memcpy(buffer, kMagic, 4);
    StoreU32(buffer + 4, length);
    buffer[8] = multiPass ? 1 : 0;
    std::size_t at = kHeadSize;
    if (multiPass) buffer[at++] = static_cast<std::uint8_t>(passes);
    std::memmove(buffer + at, input, inputLength);
    outLength = static_cast<std::uint32_t>(total);
  }
  // A rare large message does not stay held by every thread that sent one.
  constexpr std::size_t kKept = 1 << 20;
  for (auto& b : scratch)
    if (b.size() > kKept) std::vector<std::uint8_t>().swap(b);
  return packed;
}

DWORD CHuffmanCoder::Decompress(const std::uint8_t* input, std::size_t length, std::vector<std::uint8_t>& out,
                                std::uint32_t maxLength) {
  out.clear();
  try {
    if (length <= kHeadSize || std::memcmp(input, kMagic, 4) != 0) {
      out.assign(input, input + length);
      return ERROR_SUCCESS;
    }
    const std::uint32_t declared = LoadU32(input + 4);
    if (declared > maxLength) return ERROR_INVALID_PARAMETER;
    const std::uint8_t* body = input + kHeadSize;
    std::size_t bodyLength = length - kHeadSize;
    unsigned passes = 1;
    if (input[8]) {
      passes = body[0];
      ++body;
      --bodyLength;
    }
    if (passes == 0) return ERROR_INVALID_PARAMETER;
    State state;
    std::vector<std::uint8_t> current(body, body + bodyLength), next;
    for (unsigned p = 0; p < passes; ++p) {
      if (const DWORD error = DecodePass(state, current.data(), current.size(), declared, next)) return error;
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
  State state;
  if (!BuildTree(state, data, length) || !AssignCodes(state.root, 0, 0)) return codes;
  for (int v = 0; v < kLeaves; ++v) {
    const Node& leaf = state.nodes[v];
    for (unsigned b = 0; b < leaf.depth; ++b) codes[v].push_back((leaf.code >> (63 - b)) & 1 ? '1' : '0');
  }
  return codes;
}

}  // namespace kes::agent

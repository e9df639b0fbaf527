// Feeds arbitrary bytes to the text buffer's reader and the property bag's: every typed getter, the scan,
// nested bags and lists, the changing operations that rewrite chunks (never the buffer a bag was read
// from), the hex and encrypted text forms, the string cipher's reader and the file readers of bags and
// lists.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cryptor.h"
#include "core/dataobject.h"
#include "core/longarray.h"
#include "fuzz/text_input.h"
#include "platform/text/utf.h"

using namespace CoreObjects;

namespace {

// Nesting deeper than this adds little but multiplies the cost of every input.
constexpr int kMaxDepth = 2;

void Exercise(const ODataObject& bag, int depth);

void ExerciseList(const ODataObjectList& list, int depth) {
  for (int p = list.GetHeadPosition(); p != 0;) {
    const ODataObject element = list.GetNext(p);
    if (depth < kMaxDepth) Exercise(element, depth + 1);
  }
  ODataObjectList sorted = list;
  sorted.SortByCategory();
  OStringList texts;
  texts.CopyFrom(list);
  texts.Find(OString(u"abc"), true);
  texts.GetAt(1).GetString();
}

void Exercise(const ODataObject& bag, int depth) {
  static const char* const kNames[] = {"a", "b", "x", "n", "_props", "_rt", "o", "r", "val", "s", "_Cat"};
  for (const char* name : kNames) {
    bag.CountProperty(name);
    bag.GetInt32(name, 0);
    bag.GetInt32(name, 1);
    bag.GetBool(name);
    bag.GetInt64(name);
    bag.GetUInt64(name);
    bag.GetFloat(name);
    bag.GetTime(name);
    bag.GetStringW(name);
    bag.GetStringA(name);
    bag.GetOString(name).GetString();
    bag.GetPropertyType(name);
    bag.GetRetcode(name);
    retcode checked;
    bag.ReadRetcode(name, checked);
    void* block = nullptr;
    std::uint64_t size = 0;
    if (bag.GetPropertyAlloc(name, block, size)) std::free(block);
    if (depth < kMaxDepth) {
      std::vector<ODataObject> nested;
      bag.CollectObjects(name, nested);
      for (const ODataObject& inner : nested) Exercise(inner, depth + 1);
    }
  }
  if (depth < kMaxDepth)
    for (const char* name : {"l", "__tl"}) ExerciseList(bag.GetList(name), depth + 1);
  bag.GetPropsBlob();
  bag.Serialize();
  OLongArray(bag).ToDebugStringW();
}

// One scratch file per process for the file readers.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kes-fuzz-dataobject-" + std::to_string(::getpid()) + ".txt");
  std::u16string wide = kes::text::toUtf16(path.string());
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void ReadAsFile(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  std::ofstream(scratch.path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                         static_cast<std::streamsize>(size));
  for (bool decrypt : {false, true}) {
    ODataObject bag;
    bag.LoadFromFile(scratch.wide, decrypt);
    Exercise(bag, kMaxDepth);
  }
  ODataObjectList list;
  list.LoadFromFile(scratch.wide);
  ExerciseList(list, kMaxDepth);
}

void ReadAsText(const std::uint8_t* data, std::size_t size) {
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = kes::fuzz::RawUtf16(data, size);

  ODataObject fromNarrow;
  fromNarrow.FromStringA(narrow);
  Exercise(fromNarrow, kMaxDepth);
  for (const std::u16string& text : {kes::text::toUtf16(narrow), wide}) {
    for (bool decrypt : {false, true}) {
      ODataObject bag;
      bag.FromStringW(text, decrypt);
      Exercise(bag, kMaxDepth);
    }
    static CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
    static CCryptorHandle legacy;
    OString a(text), b(text);
    aes.DecryptString(a);
    legacy.DecryptString(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OMemObject buffer;
  buffer.SetData(data, size);
  OString(buffer).GetWString();
  ODataObject bag;
  bag.Deserialize(buffer);
  Exercise(bag, 0);

  ODataObject copy = bag.Clone();
  copy.SetInt32("a", 1, 1);
  copy.RemoveProperty("b");
  copy.SetStringW("n", u"x");
  Exercise(copy, 0);

  // A bag that shares the buffer it was read from changes only its own copy of it.
  bag.SetInt32("a", 2);
  bag.SetInt32("x", 3, 1);
  bag.SetStringW("s", u"longer than before");
  bag.RemoveProperty("n");
  bag.AddLong("c", 4);
  if (buffer.GetSize() != size || (size && std::memcmp(buffer.Bytes(), data, size) != 0)) std::abort();
  Exercise(bag, kMaxDepth);

  ODataObjectList list;
  list.Deserialize(buffer.Clone());
  ExerciseList(list, 0);

  ReadAsText(data, size);
  ReadAsFile(data, size);
  return 0;
}

// ODataObject: the property bag that crosses the whole system. A bag is a list of chunks, each holding
// records back to back: type (1 byte), name length L (1 byte), name (L bytes), value length V (32-bit LE),
// value. The serialised form is the chunks concatenated. Copies share the records; Clone copies.
// Record operations take no lock: one thread changes a bag at a time, and nobody reads it meanwhile.
// Records come from files, databases and the network, so every scan checks every length against its
// chunk: a record whose header or value would pass the chunk's end ends the scan of that chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/memobject.h"
#include "core/refobject.h"
#include "core/retcode.h"

namespace CoreObjects {

// Value type codes of the records.
enum DataType : std::uint8_t {
  DT_OBJECT = 1,
  DT_LIST = 2,
  DT_BYTES = 3,
  DT_BOOL = 4,
  DT_BYTE = 6,
  DT_INT32 = 9,
  DT_UINT32 = 10,
  DT_INT64 = 11,
  DT_UINT64 = 12,
  DT_FLOAT = 13,
  DT_DOUBLE = 14,
  DT_RETCODE = 15,
  DT_STRINGA = 16,
  DT_STRINGW = 17,
  DT_OSTRINGA = 18,
  DT_OSTRINGW = 19,
  DT_TIME = 20,
};

// How deep objects and lists may nest in bytes that come from outside; the outermost records lie at 0.
inline constexpr int kMaxRecordDepth = 32;
// Whether the bytes are whole named records back to back to their end, and so is the value of every
// object or list among them, no deeper than kMaxRecordDepth. A bag reads such bytes lazily and would stop
// quietly at a record cut short, reading its lost fields as 0 or empty.
bool WholeRecordsDeep(const std::uint8_t* bytes, std::size_t size);

class ODataObjectList;

class ODataObject : public OList<OMemObject> {
 public:
  ODataObject() = default;
  ODataObject(const ODataObject& other) = default;
  ODataObject& operator=(const ODataObject& other) = default;

  using OList<OMemObject>::CopyFrom;  // shares the other bag's chunks until either bag changes one

  void Renew() override;
  bool IsEmpty() const override;
  virtual void Clear();
  virtual ODataObject Clone() const;
  // Replaces the records by a copy of the other's.
  virtual bool CopyFrom(ODataObject other);
  virtual std::uint64_t GetSize() const;
  virtual OMemObject Serialize() const;
  // Takes the buffer (shared, not copied) as the only chunk.
  virtual bool Deserialize(OMemObject buffer);

  // Text forms: the serialised bytes as upper-case hex, or that text under the AES string cipher with the
  // built-in key (plain hex where AES is not available). The readers leave the bag unchanged and answer
  // false for text that is not hex or is empty; with decrypt, text that is not in the cipher's form (or
  // does not decrypt) is read as plain hex.
  virtual std::u16string ToStringW(bool encrypt = false) const;
  // The same, but an encryption that cannot be done is a failure (kind 1 with the cipher's error, the
  // text empty) rather than plain hex: for writers that must not store the bag in clear.
  retcode ToStringW(bool encrypt, std::u16string& text) const;
  virtual std::string ToStringA() const;
  virtual bool FromStringW(std::u16string_view text, bool decrypt = false);
  virtual bool FromStringA(std::string_view text);
  // File form: a UTF-8 file with byte-order mark holding the text form. A path beginning with "/" is a
  // path of this host; any other is a Windows path on the simulated network.
  // Save: kind 2 code 0, or kind 1 with the Win32 error of the open or the write, or with the cipher's
  // error when encrypt is asked and cannot be done (nothing is written then). A file is replaced
  // whole, so a failed save leaves the old one; a device is written where it is. A missing folder is
  // created when its parent exists. Load: kind 1 code 0 (an empty file gives an empty bag), kind 1 with
  // the Win32 error, or kind 2 code 13 when the content is not a text form; the bag is cleared first.
  virtual retcode SaveToFile(std::u16string_view path, bool encrypt = false) const;
  virtual retcode LoadFromFile(std::u16string_view path, bool decrypt = false);
  // "__" and lower-case hex digits; never the same twice in one process.
  static std::string UniqueTag();

  // Core record operations. Names longer than 255 bytes or values of 4 GiB and more are not stored.
  void AddProperty(const char* name, const void* source, std::uint64_t size, std::uint8_t type);
  bool ReplaceProperty(const char* name, int n, const void* source, std::uint64_t size, std::uint8_t type);
  void SetProperty(const char* name, const void* source, std::uint64_t size, int n, std::uint8_t type);
  void RemoveProperty(const char* name);
  int CountProperty(const char* name) const;
  bool GetProperty(const char* name, void* destination, std::uint64_t& size, int n = 0) const;
  // The first value copied into a new C-heap block that the caller frees.
  bool GetPropertyAlloc(const char* name, void*& block, std::uint64_t& size) const;
  bool ReadBinary(const char* name, OMemObject out, int n = 0) const;
  int CollectObjects(const char* name, std::vector<ODataObject>& out) const;
  // Type code of the n-th record of that name, 0 when absent.
  std::uint8_t GetPropertyType(const char* name, int n = 0) const;

  // Typed setters: Set* replaces the n-th occurrence or appends; Add* always appends.
  void SetInt32(const char* name, std::int32_t value, int n = 0);
  void AddLong(const char* name, std::int32_t value);
  void AddULong(const char* name, std::uint32_t value);
  void SetBool(const char* name, bool value, int n = 0);
  void AddBool(const char* name, bool value);
  void SetStringA(const char* name, const char* text);
  void SetStringW(const char* name, const char16_t* text, int n = 0);
  void SetStringW(const char* name, const std::u16string& text, int n = 0) { SetStringW(name, text.c_str(), n); }
  void AddStringW(const char* name, const char16_t* text);
  void AddStringW(const char* name, const std::u16string& text) { AddStringW(name, text.c_str()); }
  void SetOString(const char* name, const OString& text, int n = 0);
  void AddOString(const char* name, const OString& text);
  void SetUInt64(const char* name, std::uint64_t value);
  void SetFloat(const char* name, float value);
  void SetTime(const char* name, std::uint64_t value, int n = 0);
  void SetBinary(const char* name, const OMemObject& value, int n = 0, std::uint8_t kind = 0);
  void AddBinary(const char* name, const OMemObject& value, std::uint8_t kind = 0);
  void SetObject(const char* name, const ODataObject& value, int n = 0);
  void AddObject(const char* name, const ODataObject& value);
  void SetList(const char* name, const ODataObjectList& value, int n = 0);
  void AddList(const char* name, const ODataObjectList& value);
  // A nested bag {"_rt": kind, "_rc": code, "_re": text}, replacing the first occurrence.
  void SetRetcode(const char* name, const retcode& rc);

  // Typed getters: absent or not fitting values give the neutral value.
  std::int32_t GetInt32(const char* name, int n = 0) const;
  bool GetBool(const char* name, int n = 0) const;
  std::int64_t GetInt64(const char* name, int n = 0) const;
  static std::int64_t GetInt64Value(const char* name, const ODataObject& bag);
  std::uint64_t GetUInt64(const char* name, int n = 0) const;
  float GetFloat(const char* name, int n = 0) const;
  std::uint64_t GetTime(const char* name, int n = 0) const;
  std::u16string GetStringW(const char* name) const;
  bool ReadStringW(std::u16string& out, const char* name) const;
  std::string GetStringA(const char* name) const;
  bool ReadStringA(const char* name, std::string& out) const;
  OString GetOString(const char* name, int n = 0) const;
  bool ReadOString(const char* name, OString out, int n = 0) const;
  ODataObject GetObject(const char* name, int n = 0) const;
  bool ReadObject(const char* name, ODataObject out, int n = 0) const;
  ODataObjectList GetList(const char* name) const;
  bool ReadList(const char* name, ODataObjectList out, int n = 0) const;
  OMemObject GetPropsBlob() const;
  // An absent record reads as a success of kind 3.
  retcode GetRetcode(const char* name) const;
  // The result as SetRetcode writes it; false, leaving out alone, when the record is absent, not a bag,
  // or its kind is not one byte or its code not eight.
  bool ReadRetcode(const char* name, retcode& out) const;
  // Where the value of the record at p of a chunk's bytes starts, and its length; false when the record's
  // header or value would pass the end, which ends a scan of the chunk.
  static bool RecordAt(const std::uint8_t* d, std::uint64_t s, std::uint64_t p, std::uint64_t& value,
                       std::uint32_t& length);

 protected:
  // Where one record lies: its chunk, its span and its value.
  struct Match {
    OMemObject* chunk;
    std::uint64_t begin, end, value;
    std::uint32_t valueLength;
    std::uint8_t type;
  };
  // Calls visit for every record of that name in scan order until it returns false.
  template <typename Visit>
  void Scan(const char* name, Visit visit) const;
  // Calls visit(name, type, value, length) for every record in scan order, as the searches by name meet them.
  template <typename Visit>
  void ForEachRecord(Visit visit) const {
    const auto* chunks = List();
    if (!chunks) return;
    for (const OMemObject& chunk : *chunks) {
      const std::uint8_t* d = chunk.Bytes();
      std::uint64_t value = 0;
      std::uint32_t length = 0;
      for (std::uint64_t p = 0; RecordAt(d, chunk.GetSize(), p, value, length); p = value + length)
        visit(std::string_view(reinterpret_cast<const char*>(d + p + 2), d[p + 1]), d[p], d + value, length);
    }
  }
  bool FindMatch(const char* name, int n, Match& out) const;
  // A record of that name, type and value size added at the end, its value written by fillValue(where it
  // goes); false when it cannot be stored. `source`, where the value now lies, keeps it from a block that
  // would move.
  template <typename FillValue>
  bool AppendRecord(const char* name, std::uint64_t size, std::uint8_t type, const void* source, FillValue fillValue);
  // A copy of the value bytes of the n-th record (false when absent).
  bool ValueBytes(const char* name, int n, std::string& out) const;
};

// A bag that always reads as empty: what the lists hand out for a position without element.
class OEmpty : public ODataObject {
 public:
  bool IsEmpty() const override { return true; }
};

// A list of bags with 1-based positions (0: none). Lists hand out shared element handles but store
// copies, so a bag added to a list does not change through the list afterwards. Positions outside the
// list give an empty bag, 0 or nothing. One thread changes a list at a time.
class ODataObjectList : public OVector<ODataObject> {
 public:
  // The bag {"oltag": tag, tag: element, tag: element ...} with a fresh tag, serialised.
  virtual OMemObject Serialize() const;
  // False, with the list empty, when the buffer holds no tag.
  virtual bool Deserialize(OMemObject buffer);
  // The file form of a bag holding the list under "__tl"; results as the bag's file forms.
  virtual retcode SaveToFile(std::u16string_view path) const;
  virtual retcode LoadFromFile(std::u16string_view path);
  virtual std::u16string GetDisplayText() const;

  int GetCount() const;
  int GetHeadPosition() const;
  ODataObject GetNext(int& position) const;
  ODataObject GetAt(int position) const;
  ODataObject GetHead() const;
  ODataObject GetTail() const;
  int AddTail(const ODataObject& bag);
  void AddHead(const ODataObject& bag);
  void AppendList(const ODataObjectList& other);
  void SetAt(int position, const ODataObject& bag);
  // The same position when an element now stands there, else 0.
  int RemoveAt(int position);
  // By the "_Cat" text, without case, ascending; elements without one come first.
  void SortByCategory();
};

// A list of texts: each element is a bag holding one OString "s".
class OStringList : public ODataObjectList {
 public:
  int Add(const OString& text);
  OString GetAt(int position) const;
  OString GetNext(int& position) const;
  // Position of the first element equal to the text (without case when asked), 0 when none.
  int Find(const OString& text, bool ignoreCase) const;
};

}  // namespace CoreObjects

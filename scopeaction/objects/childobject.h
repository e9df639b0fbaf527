// The child scope objects' common pattern: one item of a computer, a group or a history, held either as
// an Operator record (SA_DataChildObject, sharing the parent's record) or as an owned KesBase child object
// (SA_HolderChildObject), answering its attributes from that item alone and carrying the parent's
// listing status. The rules for reading a record field and storing it into a member are here, once, as a
// table of fields per class. Objects are used by one thread at a time; shared records are only read.
#pragma once

#include <QString>
#include <memory>
#include <span>

#include "core/dataobject.h"
#include "scopeaction/objects/baseobject.h"

// How a record field becomes a member value.
enum SA_FIELD_KIND : int {
  SFK_TEXT,       // the text, trimmed
  SFK_NUMBER,     // 32-bit number as "%i" (or converted to the member's number type)
  SFK_UNUMBER64,  // unsigned 64-bit number as "%llu" text
  SFK_BOOL,       // 32-bit number, non-zero is true
  SFK_FLOAT,      // 32-bit float
  SFK_TIME,       // 64-bit seconds since 1970 as local time; 0 or less is the empty value
  SFK_ENUM,       // 32-bit number as the text of its position in `names`; others give the empty text
};

struct SA_CHILD_FIELD {
  SA_FIELD_KIND kind;
  const char* key;
  std::span<const char16_t* const> names = {};
};

// The reading rules: an absent key gives the empty text, 0 or false.
namespace SA_ChildRead {
// Whether the record holds the key at all, which the readers cannot tell from a zero or empty value.
bool Present(const CoreObjects::ODataObject& record, const char* key);
QString Text(const CoreObjects::ODataObject& record, const char* key);
std::int32_t Number(const CoreObjects::ODataObject& record, const char* key);
std::int64_t Number64(const CoreObjects::ODataObject& record, const char* key);
bool Flag(const CoreObjects::ODataObject& record, const char* key);
float Float(const CoreObjects::ODataObject& record, const char* key);
// Reads the field and stores it into the member.
void Store(const SA_CHILD_FIELD& field, const CoreObjects::ODataObject& record, SAO_MEMBER* member);
}  // namespace SA_ChildRead

// What every child class shares: no binding, no settings, no children; a query clears the member,
// reads the attribute row the member names (name and data type) and gives it the parent's status; a
// member without a row is SA_E_UNKNOWN_MEMBER.
class SA_ChildObjectBase : public SA_baseObject {
 public:
  SA_ChildObjectBase(const OBJECT_DEF* def, int flag) : SA_baseObject(def, flag) {}

  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  HRESULT Bind(const char16_t*) override { return S_OK; }
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;
  HRESULT SetObjectProperty(SAO_MEMBER*) override { return SA_E_UNKNOWN_MEMBER; }
  HRESULT SetObjectPropertiesApply() override { return S_OK; }
  // A method the class does not declare is SA_E_UNKNOWN_MEMBER, whatever its method count.
  HRESULT ExecObjectMethod(SAO_MEMBER* member, QString* errorText) override;
  HRESULT InstanciateObjectChildMembers(const char16_t*, SA_OBJECT_LIST* list) override {
    if (list) list->clear();
    return S_OK;
  }

 protected:
  // Stores attribute `row` into the member; nothing when the item cannot answer.
  virtual void ReadAttribute(int row, SAO_MEMBER* member) = 0;
  // Runs method `row` with the member's arguments.
  virtual HRESULT RunMethod(int, SAO_MEMBER*) { return SA_E_UNKNOWN_MEMBER; }
  // The class's field table, indexed by attribute row; empty when the class reads otherwise.
  virtual std::span<const SA_CHILD_FIELD> Fields() const { return {}; }
  void StoreField(int row, const CoreObjects::ODataObject& record, SAO_MEMBER* member) const;
};

// A child holding an Operator record of type Record, shared with the parent's list.
template <typename Record>
class SA_DataChildObject : public SA_ChildObjectBase {
 public:
  SA_DataChildObject(const OBJECT_DEF* def, int flag) : SA_ChildObjectBase(def, flag) {}

  // Shares the record; the bind string is its `BindKey()` text.
  virtual void FromHandle(const Record& record) {
    m_Item = record;
    m_csBindString = SA_ChildRead::Text(m_Item, BindKey());
  }
  const Record& item() const { return m_Item; }

 protected:
  virtual const char* BindKey() const = 0;
  void ReadAttribute(int row, SAO_MEMBER* member) override { StoreField(row, m_Item, member); }

  Record m_Item;
};

// A child owning a KesBase child object of type Child; the bind string is the child's name.
template <typename Child>
class SA_HolderChildObject : public SA_ChildObjectBase {
 public:
  SA_HolderChildObject(const OBJECT_DEF* def, int flag) : SA_ChildObjectBase(def, flag) {}

  // Deletes the child held so far.
  virtual void FromHandle(std::unique_ptr<Child> child) {
    m_pChild = std::move(child);
    m_csBindString = m_pChild ? m_pChild->get_Name() : QString();
  }
  const Child* child() const { return m_pChild.get(); }

 protected:
  // Record children answer from a fresh copy of their record.
  void ReadAttribute(int row, SAO_MEMBER* member) override {
    if constexpr (requires(const Child& c) { c.data(); })
      if (m_pChild) StoreField(row, m_pChild->data(), member);
  }

  std::unique_ptr<Child> m_pChild;
};

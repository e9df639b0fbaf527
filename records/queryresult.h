// OQryResult: the answer of an Operator query beside its data: how the live query went ("lrc"), how the
// inventory step went ("irc"), whether the data are live ("il") and, for data from the inventory, when
// they were stored ("luo"). A bag; copies and views share the body.
#pragma once

#include "core/retcode.h"
#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

#define KES_OQRYRESULT_KEYS(X) \
  X(Object, lrc, irc)          \
  X(Bool, lrcs, ircs, il)      \
  X(Time, luo)

class OQryResult : public CoreObjects::ODataObject {
 public:
  OQryResult() = default;
  OQryResult(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  KES_RECORD_KEY_TABLE(KES_OQRYRESULT_KEYS)

  void SetListRetcode(const retcode& rc);
  void SetInventoryRetcode(const retcode& rc);
  // The stored result, else kind 2 code 0x803D0003 (nothing stored).
  retcode GetListRetcode() const;
  retcode GetInventoryRetcode() const;
  // The live result succeeded, else the inventory result did; false when neither was stored.
  bool Succeeded() const;

  bool IsInfoLoaded() const { return GetBool("il"); }
  void SetInfoLoaded(bool live) { SetBool("il", live); }
  std::uint64_t GetLastUpdate() const { return GetTime("luo"); }
  void SetLastUpdate(std::uint64_t time) { SetTime("luo", time); }
};

}  // namespace Services::KCoS::Operator

#include "records/replies.h"

namespace Services::KCoS::Operator {

KeyTable OHandleReply::Keys() {
  static constexpr RecordKey keys[] = {{"noh", CoreObjects::DT_OBJECT}};
  return keys;
}

KeyTable OValueReply::Keys() {
  static constexpr RecordKey keys[] = {{"val", CoreObjects::DT_OSTRINGW}};
  return keys;
}

}  // namespace Services::KCoS::Operator

// The record catalogue: every record class by name with its key table, so stores, tests and the record
// printer look keys up in one place. Read-only data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

struct RecordClass {
  const char* name;
  KeyTable (*keys)();
};

std::span<const RecordClass> RecordCatalogue();
// The key table of a class by its exact name; empty when the class is unknown.
KeyTable FindRecordKeys(std::string_view name);

}  // namespace Services::KCoS::Operator

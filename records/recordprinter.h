// The record printer: one line per stored value, "key (type): value", in stored order, nested bags and
// lists indented below their key. Golden files of the collectors are written in this form. Pure
// functions; safe from any thread.
#pragma once

#include <string>

#include "core/dataobject.h"

namespace Services::KCoS::Operator {

std::string PrintRecord(const CoreObjects::ODataObject& record);
std::string PrintRecordList(const CoreObjects::ODataObjectList& records);

}  // namespace Services::KCoS::Operator

// The statements of the "Max_IDs" row-id counters for the current provider. DBTableBase::GetNextID runs
// them; they are pure.
#pragma once

#include <string>
#include <string_view>

namespace KestravaDL {

// Advances a table's counter by one and returns its new value as one result column "Max_ID", in a
// single statement; no row when the table has no counter.
std::u16string BuildMaxIdAdvanceSQL(std::u16string_view table);
// Creates a table's counter when it has none, starting at the table's highest "ID" (at 0 for a table
// without an "ID" column), so that ids already in the table are not handed out again.
std::u16string BuildMaxIdCreateSQL(std::u16string_view table, bool hasIdColumn);

}  // namespace KestravaDL

// The element and attribute names of the run record's two documents, and the error entries' names by
// action type, in one place for the writers, the readers and the merge.
#pragma once

#include "scopeaction/engine/record/runrecords.h"

namespace nsScopeActionData::record_names {

inline constexpr const char16_t* kHeader = u"Header";
inline constexpr const char16_t* kStatistics = u"Statistics";
inline constexpr const char16_t* kGoodNodes = u"Good_Nodes";
inline constexpr const char16_t* kErrorNodes = u"Error_Nodes";
inline constexpr const char16_t* kMetadata = u"Metadata";
inline constexpr const char16_t* kData = u"Data";

inline constexpr const char16_t* kName = u"Name";
inline constexpr const char16_t* kDescription = u"Description";
inline constexpr const char16_t* kCreatorOwner = u"CreatorOwner";
inline constexpr const char16_t* kScopeType = u"ScopeType";
inline constexpr const char16_t* kExecutionMode = u"ExecutionMode";
inline constexpr const char16_t* kVariableScope = u"VariableScope";
inline constexpr const char16_t* kTimeStampProperty = u"TimeStamp";

inline constexpr const char16_t* kSource = u"Source";
inline constexpr const char16_t* kBindstring = u"Bindstring";
inline constexpr const char16_t* kPartial = u"Partial";
inline constexpr const char16_t* kTimestamp = u"Timestamp";
inline constexpr const char16_t* kProperty = u"Property";
inline constexpr const char16_t* kError = u"Error";
inline constexpr const char16_t* kNamedNodes = u"NamedNodes";

inline constexpr const char16_t* kPropertyElement = u"Property";
inline constexpr const char16_t* kDataType = u"data_type";
inline constexpr const char16_t* kCategory = u"Category";
inline constexpr const char16_t* kAtrDataname = u"atr_dataname";
inline constexpr const char16_t* kHistoricaData = u"Historica_Data";

inline constexpr const char16_t* kRunStat = u"RunStat";

// Error entry elements and their texts in error tables, by action type 1 to 6.
struct ErrorEntryKind {
  EDO_ACTION_TYPE type;
  const char16_t* element;
  const char16_t* text;
};
inline constexpr ErrorEntryKind kErrorEntries[] = {
    {EDO_CRITICAL, u"Critical", u"Critical Error"},   {EDO_CONDITION, u"Condition", u"Condition Error"},
    {EDO_REPORT, u"Report", u"Report Error"},         {EDO_SET, u"Set", u"Set Error"},
    {EDO_EXECUTE, u"Execute", u"Execute Error"},      {EDO_QUERY_OBJECTS, u"Query_Objects", u"Object Query Error"},
};

// Null for a type without an entry.
inline const char16_t* ErrorEntryName(int type) {
  for (const ErrorEntryKind& kind : kErrorEntries)
    if (kind.type == type) return kind.element;
  return nullptr;
}

}  // namespace nsScopeActionData::record_names

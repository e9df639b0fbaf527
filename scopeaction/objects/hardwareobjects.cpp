#include "scopeaction/objects/hardwareobjects.h"

void SA_ReadChildRow(const char16_t* className, int row, const CoreObjects::ODataObject& record, SAO_MEMBER* member) {
  const std::vector<SA_CHILD_ROW>* rows = SA_GetChildTables().Rows(className);
  if (rows && row >= 0 && static_cast<std::size_t>(row) < rows->size())
    SA_StoreChildRow((*rows)[static_cast<std::size_t>(row)], record, member);
}

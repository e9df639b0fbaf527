// Sessions of a computer, each naming the "NetworkObjects" row of its user.
#include "services/inventorystores/storeparts.h"

namespace Services::KCoS::Datastore {

retcode LoggedInUsersInventory::QueryInventory(NETOBJ_INFO node, ODataObjectList rows) {
  const std::u16string computer = NodeIdSubSelect(nodes_, node);
  SelectQuery sessions;
  sessions.tables.push_back(table_.Name());
  sessions.SetColumns({&ColumnNamed(table_.Schema(), u"UserId")});
  sessions.AddWhere(u"SystemId", CompareOp::Equal, computer);
  std::vector<ODataObject> users;
  const retcode rc = ReadRows(adapter_, sessions, users);
  if (!rc.IsSuccess() || users.empty()) return rc;

  std::u16string userIds;
  for (const ODataObject& user : users) userIds += Decimal(user.GetInt32("UserId")) + u",";
  userIds.pop_back();

  SelectQuery query;
  query.tables = {table_.Name(), nodes_.Name()};
  std::vector<const KestravaDL::ColumnDef*> columns = ColumnsExcept(nodes_.Schema(), {u"ID"}, true);
  for (const auto* column : ColumnsExcept(table_.Schema(), {u"ID"}, true)) columns.push_back(column);
  query.SetColumns(columns);
  query.AddWhere(u"LoggedInUsers.UserId", CompareOp::In, userIds);
  query.AddWhere(u"LoggedInUsers.SystemId", CompareOp::Equal, computer);
  query.AddWhere(u"LoggedInUsers.UserId", CompareOp::Equal, u"NetworkObjects.ID");
  return ReadInto(adapter_, query, rows);
}

retcode LoggedInUsersInventory::UpdateInventory(std::int32_t systemId, ODataObjectList objects) {
  retcode result = DeleteInventory(systemId);
  if (!result.IsSuccess()) return result;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const ODataObject session = objects.GetNext(position);
    NETOBJ_INFO user;
    user.oType = session.GetInt32("Type");
    user.sBindstring = session.GetStringW("BindString");
    std::int32_t userId = 0;
    if (result = FindOrAddUserNode(user, userId); !result.IsSuccess()) return result;
    std::unique_ptr<DBTableRow> row = table_.RowFrom(session);
    row->SetInt32("SystemId", systemId);
    row->SetInt32("UserId", userId);
    if (result = table_->InsertRow(*row); !result.IsSuccess()) return result;
  }
  return result;
}

retcode LoggedInUsersInventory::FindOrAddUserNode(const NETOBJ_INFO& user, std::int32_t& id) {
  std::unique_ptr<DBTableRow> row = nodes_.NewRow();
  row->SetInt32("Type", user.oType);
  row->SetStringW("BindString", user.sBindstring);
  const retcode found = nodes_->FindRowIDForWrite(*row, id);
  if (!found.IsSuccess() || id != -1) return found;
  if (const retcode rc = nodes_->GetNextID(id); !rc.IsSuccess()) return rc;
  row->SetInt32("ID", id);
  row->SetStringW("DisplayName", user.sDisplayName);
  return nodes_->InsertRow(*row);
}

}  // namespace Services::KCoS::Datastore

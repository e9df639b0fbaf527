// Names that the stores' sources share. Internal to this folder.
#pragma once

#include "services/inventorystores/stores.h"

namespace Services::KCoS::Datastore {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::ColumnDef;
using KestravaDL::CompareOp;
using KestravaDL::DBAdapter;
using KestravaDL::DBTableRow;
using KestravaDL::SelectQuery;

}  // namespace Services::KCoS::Datastore

#include "database/odbcinfo.h"

#include <sql.h>
#include <sqlext.h>

namespace KestravaDL {

std::string OdbcDbmsName(void* connection) {
  SQLCHAR name[128] = {};
  SQLSMALLINT length = 0;
  if (!connection || !SQL_SUCCEEDED(SQLGetInfo(static_cast<SQLHDBC>(connection), SQL_DBMS_NAME, name, sizeof name, &length)))
    return {};
  return reinterpret_cast<const char*>(name);
}

}  // namespace KestravaDL

// The ODBC library's own answers about a connection, kept apart from the rest of the layer: the ODBC
// headers declare Windows type names of their own.
#pragma once

#include <string>

namespace KestravaDL {

// The database system's name the driver reports for an open connection handle; empty on failure.
std::string OdbcDbmsName(void* connection);

}  // namespace KestravaDL

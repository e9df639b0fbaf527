// The query form of a WMI object definition, "[QUERY_name?namespace?query]": a named WQL query the
// editor keeps among the chosen WMI objects. Pure functions; thread-safe.
#pragma once

#include <QString>

// A query definition as read: display name ("[QUERY] " and the name with "." as "_"), the server named
// in its namespace, the namespace from "root" on and the query, trimmed. Valid when name, namespace and
// query are all there.
struct SA_WMI_QUERY_DEFINITION {
  QString name;
  QString server;
  QString nameSpace;
  QString query;
  bool valid = false;
};

// Whether a definition is in the query form ("[QUERY_" at its start).
bool SA_IsWMIQueryDefinition(const QString& definition);
// Reads the query form; any text gives a result, invalid when a field is missing.
SA_WMI_QUERY_DEFINITION SA_ReadWMIQueryDefinition(const QString& definition);

// The Operator service's schema in the central database: its profile for the shared schema-version
// machinery ("Operator Service", 02.00.00, the table "WOLCache" as marker, no upgrade scripts) and the
// check that IOperator::Initialize runs on one adapter. Stateless; any thread with its own adapter.
#pragma once

#include "core/retcode.h"
#include "database/adapter.h"
#include "services/accounts/schemaversion.h"

namespace Services::KCoS::Operator {

// Kind 6 codes of the schema steps.
inline constexpr std::int32_t kOperatorNoAdapter = 1;
inline constexpr std::int32_t kOperatorNoSchema = 9;
inline constexpr std::int32_t kOperatorCreationFailed = 10;

Datastore::ServiceSchemaProfile OperatorSchemaProfile();

// Reads the stored version and creates, accepts or refuses by the version codes; with allowChanges
// false nothing is written.
retcode CheckOperatorSchema(KestravaDL::DBAdapter* adapter, bool allowChanges);

}  // namespace Services::KCoS::Operator

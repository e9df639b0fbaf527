// The account service's schema: its profile for the shared schema-version machinery, the creation step
// that seeds the built-in catalogue and stores service mode 0, and the mode of its version row.
#pragma once

#include <cstdint>

#include "services/accounts/schemaversion.h"

namespace Services::KCoS::KesActManagement {

constexpr std::int32_t kServiceModeAllAdministrators = 0;
constexpr std::int32_t kServiceModeRoles = 1;

Datastore::ServiceSchemaProfile AccountSchemaProfile();

// A schema-version object for the account service (seeding and mode 0 after the creation script).
Datastore::ServiceSchema AccountSchema();

}  // namespace Services::KCoS::KesActManagement

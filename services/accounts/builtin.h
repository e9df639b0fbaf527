// The rights and roles every account schema ships with, as constant data, and the seeding that writes
// them into a new schema. The tables are read-only for the life of the process.
#pragma once

#include <cstdint>
#include <span>

#include "database/adapter.h"
#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesActManagement {

struct BuiltInRight {
  std::int32_t id;
  const char16_t* category;
  const char16_t* name;
  const char16_t* description;
};

struct BuiltInRole {
  std::int32_t id;
  const char16_t* name;
  const char16_t* description;
  std::span<const std::int32_t> rights;
};

constexpr std::int32_t kRoleAdministrator = 0xF005;
constexpr std::int32_t kRoleSystemsManagement = 0xF003;

// In catalogue order.
std::span<const BuiltInRight> BuiltInRights();
std::span<const BuiltInRole> BuiltInRoles();

// The catalogue entry as a role object ("ID", "Name", "Description", "system" true); an empty role for
// an id that is not in the catalogue.
OAccountRole BuiltInRoleObject(std::int32_t id);

// Inserts the catalogue into the tables; rows that exist already stay as they are. Always true.
bool SeedBuiltInRightsAndRoles(KestravaDL::DBAdapter* adapter);

}  // namespace Services::KCoS::KesActManagement

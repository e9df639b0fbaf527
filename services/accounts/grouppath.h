// The path rule of service groups: a group's "Bindstring" is its parent's, one "/" and its name, with no
// trailing "/"; the root is "/ROOT". Pure text functions.
#pragma once

#include <string>
#include <string_view>

namespace Services::KCoS::KesActManagement {

// Whether the path holds the name as a run of whole components, A to Z folded to lower case: for
// /ROOT/Sales, "sales" and "ROOT" do, "Sale" does not.
bool PathHasComponent(std::u16string_view path, std::u16string_view name);

// Whether the path is the ancestor's path or lies below it, A to Z folded to lower case.
bool IsSameOrBelow(std::u16string_view path, std::u16string_view ancestor);

// A name that can stand as one component: not empty and without "/".
bool IsValidGroupName(std::u16string_view name);

// The path up to and including its last "/" (empty for a path without one).
std::u16string ParentPrefix(std::u16string_view path);

// The path with everything after its last "/" replaced by the name; a path without "/" is replaced whole.
std::u16string RenamedPath(std::u16string_view path, std::u16string_view name);

}  // namespace Services::KCoS::KesActManagement

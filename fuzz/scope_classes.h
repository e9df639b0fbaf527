// One scope-object class of `Object` registered for every descriptor the library loaded, so a fuzz target
// reaches each class through the registry as the engine does. Not thread-safe: made once per process.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "scopeaction/objects/baseobject.h"

namespace kes::fuzzing {

template <class Object, std::size_t I>
std::unique_ptr<SAO_RuntimeObject> CreateScopeObject() {
  return std::make_unique<Object>(&SAO_ObjectDefs()[I].def);
}

template <class Object, std::size_t... I>
std::array<SAO_RUNTIME_CLASS, sizeof...(I)> ScopeClasses(std::index_sequence<I...>) {
  return {SAO_RUNTIME_CLASS{nullptr, &CreateScopeObject<Object, I>}...};
}

// Registers `Object` under each descriptor's class name; traps when the library holds another count.
template <class Object, std::size_t N>
struct RegisteredScopeClasses {
  std::array<SAO_RUNTIME_CLASS, N> classes = ScopeClasses<Object>(std::make_index_sequence<N>());

  void Register() {
    if (SAO_ObjectDefs().size() != classes.size()) __builtin_trap();
    for (std::size_t i = 0; i < classes.size(); ++i) {
      classes[i].className = SAO_ObjectDefs()[i].className.c_str();
      SAO_RegisterObjectClass(&classes[i]);
    }
  }
};

}  // namespace kes::fuzzing

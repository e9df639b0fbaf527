// The scope-object classes that child-object members name. A member of data type 12 keeps the class
// registered under a class name and makes definition instances of it; the scope-object library registers
// its classes at start-up, and until it does no name finds a class. Registration and look-up are
// thread-safe; a registered record must outlive every member that holds it (records are static).
#pragma once

#include <memory>

#include "platform/win32/types.h"

// What the model asks of a scope object it creates: its run-time parameters.
class SAO_RuntimeObject {
 public:
  virtual ~SAO_RuntimeObject() = default;
  virtual HRESULT SetRuntimeParams(const char16_t* params) = 0;
};

// A class's run-time record: its name and its creation without arguments (null when that fails).
struct SAO_RUNTIME_CLASS {
  const char16_t* className;
  std::unique_ptr<SAO_RuntimeObject> (*CreateObject)();
};

// Registers a class under its name, replacing a class of the same name; null or a record without a name
// is ignored.
void SAO_RegisterObjectClass(const SAO_RUNTIME_CLASS* objectClass);
// Removes the class registered under that name, if any.
void SAO_UnregisterObjectClass(const char16_t* className);
// The class registered under exactly that name (case-sensitive), else null.
const SAO_RUNTIME_CLASS* SAO_GetObjectClass(const char16_t* className);

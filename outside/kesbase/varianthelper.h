// KesBase's VARIANT helper: copy, conversion with readable booleans, arrays built from and read as texts,
// the friendly display text, and comparison that also takes arrays. Friendly text converts back to the
// same value through ChangeType, floats included (shortest round-trip form). Stateless; any thread.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/com/variant.h"

class CVariantHelper {
 public:
  static HRESULT Copy(VARIANT* destination, const VARIANT* source);

  // VariantChangeType with VARIANT_LOCALBOOL; destination may be source. A scalar asked for as an array
  // becomes an array of that one element and VT_EMPTY an empty array, both with lower bound 0.
  static HRESULT ChangeType(VARIANT* destination, const VARIANT* source, VARTYPE vt);

  // An array of vt (with or without VT_ARRAY) from the texts in order, lower bound 0. The first text
  // that does not convert gives its HRESULT and leaves the destination as it was.
  static HRESULT CreateVariantArray(VARIANT* destination, const QStringList& texts, VARTYPE vt);

  // Appends the friendly text of every element of an array, or of a single value; VT_EMPTY and VT_NULL
  // append nothing. An element without a text (an object) gives DISP_E_TYPEMISMATCH and appends nothing.
  static HRESULT GetVariantArrayValues(const VARIANT* value, QStringList* texts);

  // "True"/"False", numbers and dates as ChangeType writes them, texts as they are, arrays as their
  // elements joined by ", "; VT_EMPTY, VT_NULL and objects give the empty text.
  static QString GetVariantFriendlyValue(const VARIANT* value);

  // VarCompare; flag 1 ignores case. Arrays compare element by element, the first difference deciding
  // and a shorter array being less when it matches the start of the longer; a scalar against an array
  // counts as an array of that one element.
  static HRESULT VarCompare(const VARIANT* left, const VARIANT* right, ULONG flags);
};

// ADsProperty: one attribute of a directory schema class as KesBase lists it, with the VARIANT type,
// ADSI type and readable name of its syntax, and a one-line text form for stored choices. A plain value;
// thread-safe as any value type.
#pragma once

#include <QString>

#include "platform/com/vartype.h"
#include "platform/win32/types.h"

// ADSI's ADSTYPE values the directory's syntaxes map to.
enum ADSTYPE : DWORD {
  ADSTYPE_INVALID = 0,
  ADSTYPE_DN_STRING = 1,
  ADSTYPE_CASE_EXACT_STRING = 2,
  ADSTYPE_CASE_IGNORE_STRING = 3,
  ADSTYPE_PRINTABLE_STRING = 4,
  ADSTYPE_NUMERIC_STRING = 5,
  ADSTYPE_BOOLEAN = 6,
  ADSTYPE_INTEGER = 7,
  ADSTYPE_OCTET_STRING = 8,
  ADSTYPE_UTC_TIME = 9,
  ADSTYPE_LARGE_INTEGER = 10,
  ADSTYPE_OCTET_LIST = 14,
  ADSTYPE_TIMESTAMP = 17,
  ADSTYPE_NT_SECURITY_DESCRIPTOR = 25,
  ADSTYPE_DN_WITH_BINARY = 27,
  ADSTYPE_DN_WITH_STRING = 28,
};

class ADsProperty {
 public:
  QString m_Name;          // lDAPDisplayName
  QString m_FriendlyName;
  QString m_Syntax;        // attributeSyntax, "2.5.5.1" to "2.5.5.17"
  QString m_PropertySet;   // "Other" for an attribute in no property set
  bool m_MultiValued = false;
  bool m_SystemOnly = false;

  // From the syntax table; VT_EMPTY, ADSTYPE_INVALID and "" for a syntax it does not hold.
  VARTYPE GetVarType() const { return GetVarType(m_Syntax); }
  ADSTYPE GetADsType() const { return GetADsType(m_Syntax); }
  QString GetSyntaxName() const { return GetSyntaxName(m_Syntax); }
  static VARTYPE GetVarType(const QString& syntax);
  static ADSTYPE GetADsType(const QString& syntax);
  static QString GetSyntaxName(const QString& syntax);

  // "name|friendly name|syntax|set|multi-valued|system-only", the flags "0" or "1"; "\" and "|" inside a
  // field are written "\\" and "\|".
  QString Serialize() const;
  // False, leaving the object as it was, for a line of another shape: not six fields, an escape of any
  // other character or at the end, a flag other than "0" or "1", or an empty name.
  bool DeSerialize(const QString& line);

  friend bool operator==(const ADsProperty&, const ADsProperty&) = default;
};

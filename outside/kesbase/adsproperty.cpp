#include "outside/kesbase/adsproperty.h"

#include <array>
#include <string_view>

#include <QStringList>

#include "platform/text/qstring.h"

namespace {

struct SyntaxRow {
  std::u16string_view oid;
  VARTYPE varType;
  ADSTYPE adsType;
  std::u16string_view name;
};

constexpr std::array<SyntaxRow, 17> kSyntaxes{{
    {u"2.5.5.1", VT_BSTR, ADSTYPE_DN_STRING, u"Distinguished Name"},
    {u"2.5.5.2", VT_BSTR, ADSTYPE_CASE_IGNORE_STRING, u"Object Identifier"},
    {u"2.5.5.3", VT_BSTR, ADSTYPE_CASE_EXACT_STRING, u"Case Sensitive String"},
    {u"2.5.5.4", VT_BSTR, ADSTYPE_CASE_IGNORE_STRING, u"Case Insensitive String"},
    {u"2.5.5.5", VT_BSTR, ADSTYPE_PRINTABLE_STRING, u"Printable String"},
    {u"2.5.5.6", VT_BSTR, ADSTYPE_NUMERIC_STRING, u"Numeric String"},
    {u"2.5.5.7", VT_DISPATCH, ADSTYPE_DN_WITH_BINARY, u"Distinguished Name with Binary"},
    {u"2.5.5.8", VT_BOOL, ADSTYPE_BOOLEAN, u"Boolean"},
    {u"2.5.5.9", VT_I4, ADSTYPE_INTEGER, u"Integer"},
    {u"2.5.5.10", static_cast<VARTYPE>(VT_ARRAY | VT_UI1), ADSTYPE_OCTET_STRING, u"Octet String"},
    {u"2.5.5.11", VT_DATE, ADSTYPE_UTC_TIME, u"UTC Time"},
    {u"2.5.5.12", VT_BSTR, ADSTYPE_CASE_IGNORE_STRING, u"Unicode String"},
    {u"2.5.5.13", VT_BSTR, ADSTYPE_CASE_IGNORE_STRING, u"Presentation Address"},
    {u"2.5.5.14", VT_DISPATCH, ADSTYPE_DN_WITH_STRING, u"Distinguished Name with String"},
    {u"2.5.5.15", VT_DISPATCH, ADSTYPE_NT_SECURITY_DESCRIPTOR, u"Security Descriptor"},
    {u"2.5.5.16", VT_DISPATCH, ADSTYPE_LARGE_INTEGER, u"Large Integer"},
    {u"2.5.5.17", static_cast<VARTYPE>(VT_ARRAY | VT_UI1), ADSTYPE_OCTET_STRING, u"Security Identifier"},
}};

const SyntaxRow* findSyntax(const QString& syntax) {
  const std::u16string_view oid(reinterpret_cast<const char16_t*>(syntax.utf16()), syntax.size());
  for (const SyntaxRow& row : kSyntaxes)
    if (row.oid == oid) return &row;
  return nullptr;
}

QString escaped(const QString& field) {
  QString out;
  out.reserve(field.size());
  for (QChar c : field) {
    if (c == u'\\' || c == u'|') out += u'\\';
    out += c;
  }
  return out;
}

bool readFlag(const QString& field, bool& out) {
  if (field == u"0" || field == u"1") {
    out = field == u"1";
    return true;
  }
  return false;
}

}  // namespace

VARTYPE ADsProperty::GetVarType(const QString& syntax) {
  const SyntaxRow* row = findSyntax(syntax);
  return row ? row->varType : static_cast<VARTYPE>(VT_EMPTY);
}

ADSTYPE ADsProperty::GetADsType(const QString& syntax) {
  const SyntaxRow* row = findSyntax(syntax);
  return row ? row->adsType : ADSTYPE_INVALID;
}

QString ADsProperty::GetSyntaxName(const QString& syntax) {
  const SyntaxRow* row = findSyntax(syntax);
  return row ? kes::text::toQString(row->name) : QString();
}

QString ADsProperty::Serialize() const {
  return escaped(m_Name) + u'|' + escaped(m_FriendlyName) + u'|' + escaped(m_Syntax) + u'|' + escaped(m_PropertySet) +
         u'|' + (m_MultiValued ? u'1' : u'0') + u'|' + (m_SystemOnly ? u'1' : u'0');
}

bool ADsProperty::DeSerialize(const QString& line) {
  QStringList fields{QString()};
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (c == u'\\') {
      if (i + 1 == line.size() || (line[i + 1] != u'\\' && line[i + 1] != u'|')) return false;
      fields.back() += line[++i];
    } else if (c == u'|') {
      fields.append(QString());
    } else {
      fields.back() += c;
    }
  }
  ADsProperty read;
  if (fields.size() != 6 || fields[0].isEmpty() || !readFlag(fields[4], read.m_MultiValued) ||
      !readFlag(fields[5], read.m_SystemOnly))
    return false;
  read.m_Name = fields[0];
  read.m_FriendlyName = fields[1];
  read.m_Syntax = fields[2];
  read.m_PropertySet = fields[3];
  *this = std::move(read);
  return true;
}

// Reads arbitrary text as a KesDOG document, then runs every read on every element it reaches. Whatever
// was accepted must serialise into text that reads again, and a copy into a written document must work.
#include <cstdint>
#include <string_view>
#include <vector>

#include "outside/kesdog/kesdog.h"
#include "platform/text/utf.h"

namespace {

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

QString Label(const QString& element, const KesDOGAttributes& attributes, void*) {
  return element + QString::number(attributes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  KesDOG doc;
  if (doc.InitializeReadXMLstring(text.c_str()) != ERROR_SUCCESS) return 0;
  QString value;
  doc.GetPrologName(&value);
  doc.GetPrologDescription(&value);

  std::vector<LONG> pending{0};
  for (int visited = 0; !pending.empty() && visited < 5000; ++visited) {
    const LONG handle = pending.back();
    pending.pop_back();
    QString name, content;
    KesDOGAttributes attributes;
    bool children = false;
    if (doc.GetObjectValues(handle, &name, &content, &attributes, &children) != ERROR_SUCCESS) __builtin_trap();
    for (const auto& [attribute, attributeValue] : attributes) {
      // A name that is not UTF-8 is refused with its document, so every name read can be spelt again.
      if (!doc.GetAttribute(handle, W(attribute), &value)) __builtin_trap();
    }
    if (doc.GetObjectHasChild(handle) != children) __builtin_trap();
    doc.GetXMLstring(handle, visited % 2);
    KesDOG::XMLtoText(&doc, handle, u"", visited % 2, visited % 3 == 0, u":", visited % 2 ? Label : nullptr, nullptr);
    std::vector<LONG> found;
    doc.GetObjects(&found, nullptr, handle, 0);
    for (LONG child : found) {
      QString childName;
      LONG number = 0;
      doc.GetObjectValues(child, &childName, nullptr, nullptr, nullptr);
      doc.GetProperty(handle, W(childName), &value);
      doc.GetProperty(handle, W(childName), &number);
      LONG first = 0;
      if (doc.GetObjectW(&first, W(childName), handle, 1)) doc.CloseHandle(first);
      pending.push_back(child);
    }
    if (handle != 0 && doc.CloseHandle(handle) != ERROR_SUCCESS) __builtin_trap();
  }

  const QString written = doc.GetXMLstring(0, 1);
  // A character XML cannot carry would come out as a two-digit reference no reader takes; a CDATA
  // section holds its text as it is, references and all.
  for (qsizetype at = 0; at < written.size(); ++at) {
    const QStringView rest = QStringView(written).mid(at);
    if (rest.startsWith(u"<![CDATA[")) {
      at = written.indexOf(u"]]>", at);
      if (at < 0) __builtin_trap();
      continue;
    }
    if (rest.size() >= 5 && rest.startsWith(u"&#") && rest[2].isDigit() && rest[3].isDigit() && rest[4] == u';') {
      const int code = rest.mid(2, 2).toInt();
      if (code < 32 && code != 9 && code != 10 && code != 13) __builtin_trap();
    }
  }
  KesDOG again;
  if (again.InitializeReadXMLstring(W(written)) != ERROR_SUCCESS) __builtin_trap();
  KESDOG_INIT init;
  init.mode = 1;
  KesDOG target;
  if (target.InitializeWrite(init) != ERROR_SUCCESS || target.InsertObjectCopy(&doc, 0, 0) == 0) __builtin_trap();
  if (target.Close() != ERROR_SUCCESS) __builtin_trap();
  return 0;
}

// KesBase's file helpers under the name the central services call them by: each call is Uxfiles's, in
// the services' text type. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/widetext.h"

namespace PBfiles {

// The program's folder with a trailing "\", so that a relative path can be appended directly.
inline std::u16string GetCurrentProcessDirectory(int style) {
  return Uxfiles::GetCurrentProcessDirectory(style).toStdU16String();
}

// The lines of a text file (Uxfiles::fileReadFile); 0 or a Win32 code.
inline int fileReadFile(const std::u16string& path, std::vector<std::u16string>& lines) {
  QStringList read;
  const DWORD rc = Uxfiles::fileReadFile(kesbase::ToQString(path), read);
  lines.clear();
  for (const QString& line : read) lines.push_back(line.toStdU16String());
  return static_cast<int>(rc);
}

// The decoding and splitting of fileReadFile on bytes in memory.
inline std::vector<std::u16string> SplitTextLines(std::string_view bytes) {
  std::vector<std::u16string> lines;
  for (const QString& line : Uxfiles::SplitTextLines(Uxfiles::DecodeText(bytes, Uxfiles::TEXT_ENCODING_ANSI)))
    lines.push_back(line.toStdU16String());
  return lines;
}

}  // namespace PBfiles

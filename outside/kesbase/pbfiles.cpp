#include "outside/kesbase/pbfiles.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/text/utf.h"

namespace PBfiles {

std::u16string GetCurrentProcessDirectory(int) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return u"./";
  return kes::text::toUtf16(program.parent_path().string()) + u"/";
}

std::vector<std::u16string> SplitTextLines(std::string_view bytes) {
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8));
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = kes::text::toUtf16(bytes);
  }
  std::vector<std::u16string> lines;
  std::u16string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find(u'\n');
    std::u16string_view line = rest.substr(0, end);
    if (line.ends_with(u'\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

int fileReadFile(const std::u16string& path, std::vector<std::u16string>& lines) {
  std::u16string native = path;
  for (char16_t& c : native)
    if (c == u'\\') c = u'/';
  std::ifstream file(std::filesystem::path(kes::text::toUtf8(native)), std::ios::binary);
  if (!file) return errno != 0 ? errno : ENOENT;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return EIO;
  lines = SplitTextLines(bytes);
  return 0;
}

}  // namespace PBfiles

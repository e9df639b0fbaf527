// KesBase's file helpers: the program's folder and a text file read as lines. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace PBfiles {

// The folder of the running program with a trailing "/", so that a relative path can be appended
// directly. The argument is KesBase's style selector; every value gives the same folder here.
std::u16string GetCurrentProcessDirectory(int style);

// Replaces lines with the lines of a text file (UTF-8, or UTF-16LE with its byte-order mark; lines end
// with "\n" or "\r\n", a final line end adds no empty line). Windows separators in the path are taken as
// "/". 0 on success, otherwise the errno of the failed open or read.
int fileReadFile(const std::u16string& path, std::vector<std::u16string>& lines);

// The splitting of fileReadFile on bytes in memory.
std::vector<std::u16string> SplitTextLines(std::string_view bytes);

}  // namespace PBfiles

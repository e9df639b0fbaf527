// The facts of a computer's files that Linux does not keep: DOS attributes, creation time, owner, the
// version resource and a shortcut's target, per Windows path in the `files` facility (seed/files.json).
// Operations that copy, move or delete files carry the facts along inside their own transaction. A path
// without a row has no such facts. Stateless functions over the machine's store; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kes::files {

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a link

// The `files` facility: table file.
const machine::Facility& filesFacility();

struct FileFacts {
  DWORD attributes = 0;   // beyond FILE_ATTRIBUTE_DIRECTORY, which the file system itself tells
  ULONGLONG created = 0;  // FILETIME; 0 when not kept
  std::u16string owner;   // "DOMAIN\account"
  std::u16string fileVersion;     // "%u.%u.%u.%u" of the fixed version, empty without a resource
  std::u16string productVersion;  // likewise
  std::u16string company, product, description;  // the resource's strings
  std::u16string target, arguments;              // what a shortcut (".lnk") starts
  std::u16string icon;  // the Windows path of the ".ico" file holding the icon a program carries; empty: none
};

// The form a path is kept under: separators as "\", no trailing "\" but a drive root's.
std::u16string canonicalFilePath(std::u16string_view windowsPath);

// found is false (and the facts empty) for a path without a row.
DWORD readFileFacts(const machine::Machine& computer, std::u16string_view windowsPath, FileFacts& out, bool& found);

// Inside a write of the `files` facility: the rows of `from` and of everything below it are copied
// (or moved) to `to`, replacing what `to` had; remove drops a path's rows and those below it.
DWORD copyFileFacts(machine::Transaction& tx, std::u16string_view from, std::u16string_view to, bool move);
DWORD removeFileFacts(machine::Transaction& tx, std::u16string_view path);
DWORD writeFileFacts(machine::Transaction& tx, std::u16string_view path, const FileFacts& facts);
DWORD readFileFacts(machine::Transaction& tx, std::u16string_view path, FileFacts& out, bool& found);

}  // namespace kes::files

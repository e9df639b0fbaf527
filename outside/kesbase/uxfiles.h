// KesBase's file helpers: paths and their parts, folders, text files in the library's encodings, names
// made safe for files. Stateless; any thread.
//
// Path rule: a path that starts with the program folder (GetCurrentProcessDirectory) is a Linux path,
// with "\" read as "/"; that is how the program's own files (templates, scripts) are reached. Every
// other path is a Windows path of this computer, mapped onto its machine root by platform/fs; a UNC path
// "\\HOST\C$\..." reaches another root's share.
//
// Files are written through a temporary file beside the target that replaces it when complete, so a
// failure leaves the old file as it was. Symbolic links met while deleting are removed, never followed.
// Results are Win32 codes (0 on success) unless stated.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "platform/fs/winpath.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"

namespace Uxfiles {

// How a text file is written. Readers detect a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) and fall
// back to the encoding they are given.
enum TEXT_ENCODING : int {
  TEXT_ENCODING_ANSI = 0,     // UTF-8 without a byte-order mark: the ANSI code page here
  TEXT_ENCODING_UNICODE = 1,  // UTF-16LE with its byte-order mark
  TEXT_ENCODING_UTF8 = 4,     // UTF-8 without a byte-order mark
};

// The program's folder: KESTRAVA_PROGRAM_DIR when set (tests), else the folder of /proc/self/exe; with
// a trailing "\" when withBackslash is non-zero, so that a relative path can be appended directly.
QString GetCurrentProcessDirectory(int withBackslash);

// The Linux path a path names by the path rule above. ERROR_PATH_NOT_FOUND for an empty path,
// ERROR_BAD_PATHNAME for a program-folder path that climbs out of the folder, else platform/fs's codes.
// With LastLink::Name a link in the last component is named, not followed, for calls that handle links.
DWORD ResolvePath(const QString& path, std::filesystem::path& out,
                  kes::fs::LastLink last = kes::fs::LastLink::Follow);

// --- path texts ("\" and "/" both separate) ---

// The folder part, without its last separator: "C:\a\b.txt" -> "C:\a"; "b.txt" -> "".
QString GetFilePathFromString(const QString& path);
// The part after the last separator.
QString GetFilenameFromString(const QString& path);
// The file name's extension with its dot, "" when it has none. RemoveFileExtention gives the rest, so the
// two joined give the path again.
QString GetFileExtension(const QString& path);
QString RemoveFileExtention(const QString& path);
// Folder and file name; ERROR_INVALID_PARAMETER for an empty path, ERROR_BAD_PATHNAME when it has no
// file name (it ends with a separator).
DWORD GetPathParts(const QString& path, QString& folder, QString& file);

// A text as the name of one file in a folder: \ / : * ? " < > | and control characters become "_",
// trailing dots and blanks are dropped, and a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an
// extension), "." and ".." get a "_" in front. The result is never empty and never leaves its folder;
// applying it twice changes nothing.
QString NormalizeNameForFile(const QString& name);

// --- files and folders ---

// True when something (file, folder or link) is there.
bool FileExists(const QString& path);
// The creation (the last-write time where the file system keeps none), last-access and last-write
// times; each pointer may be null.
DWORD GetFileTime(const QString& path, FILETIME* created, FILETIME* accessed, FILETIME* written);
// "SystemRoot" of a computer's registry ("" or "." for this one). ERROR_BAD_NETPATH for an unknown
// computer; the text is empty on failure.
DWORD GetSystemRoot(const QString& computer, QString& root);

// The program of an Office application kind (1: the spreadsheet program) as this computer's registry
// registers it under App Paths, expanded and unquoted. Empty for another kind, when it is not
// registered, or when its file is missing.
QString GetOfficeAppPath(int kind);

// Creates the folder and its missing parents. Non-zero when the folder exists afterwards; otherwise 0
// with the Win32 code as the thread's last error (kes::win32::getLastError).
BOOL MakeDirectory(const QString& path);
// The names of the folder's files (not folders) that match the pattern ("*" and "?", without case; an
// empty pattern matches all), sorted without case. ERROR_PATH_NOT_FOUND (3) when there is no such
// folder, ERROR_FILE_NOT_FOUND (2) when no file matches; the list is empty then.
DWORD GetDirectoryFiles(const QString& folder, QStringList& files, const QString& pattern);
// Deletes what the folder holds: files and links always, sub-folders with everything in them when
// recursive is non-zero, and the folder itself when removeFolder is non-zero. Goes on past a failure and
// returns the first one. A folder given as a link is removed with removeFolder and otherwise left alone
// (ERROR_DIRECTORY): emptying it would reach into what it points to.
DWORD EmptyDirectory(const QString& folder, int removeFolder, int recursive);
// Deletes the folder with everything in it; a link is deleted itself. ERROR_FILE_NOT_FOUND when it is
// missing (ERROR_PATH_NOT_FOUND when its parent is), ERROR_DIRECTORY for a file. `reserved` is 0.
DWORD DeleteDirectory(const QString& folder, int reserved);
// Copies the files of `from` into `to` (made when missing), and its sub-folders when recursive is
// non-zero. `excluded` lists extensions, separated by ";", whose files are not copied (".html").
// Without overwrite an existing file is kept and the result is ERROR_FILE_EXISTS. Links in `from` are
// copied as what they point to; one leading nowhere or off the drive fails. Goes on past a failure and
// returns the first one.
DWORD CopyDirectoryContent(const QString& from, const QString& to, int recursive, int overwrite,
                           const QString& excluded);
// Copies one file. Without overwrite an existing target gives ERROR_FILE_EXISTS; with createFolder the
// target's missing folders are made; with keepTimes the copy keeps the source's last-write time.
DWORD CopyFileW(const QString& from, const QString& to, int overwrite, int createFolder, int keepTimes);
// ERROR_ACCESS_DENIED for a folder; a link is deleted itself.
DWORD DeleteFileW(const QString& path);
// A new empty file "<temp folder>\<prefix><number>.tmp" of its own; its Windows path, or an empty text
// with the Win32 code as the thread's last error.
QString GetTemporaryFilePath(const QString& prefix = QStringLiteral("kes"));

// --- text files ---

// The whole file as text (the encoding is used when the file has no byte-order mark).
DWORD fileReadFile(const QString& path, QString* text, int encoding);
// The file as lines: "\n" or "\r\n" ends a line, and a final line end adds no empty line.
DWORD fileReadFile(const QString& path, QStringList& lines, int encoding = TEXT_ENCODING_ANSI);
// Creates the file with the text; flag 1 replaces an existing file, otherwise one gives
// ERROR_FILE_EXISTS. ERROR_INVALID_PARAMETER for an encoding that is not a TEXT_ENCODING.
DWORD fileWriteFile(const QString& path, const QString& text, int encoding, int flag);
// Appends the text, creating the file when missing; a link in the file's place is refused
// (ERROR_BAD_PATHNAME on a drive), never written through. A file that has text already keeps its own
// encoding (UTF-16LE or UTF-16BE when it starts with that byte-order mark, else UTF-8); a UTF-16 file
// cut short in a unit gives ERROR_INVALID_DATA and is left as it was. A text that cannot be written
// whole (a full disk) is taken back: the file is left as it was, the write's error returned.
DWORD fileAppendToFile(const QString& path, const QString& text, int encoding);
// Reads the file's text once, lets edit change it, and writes it back in the file's own encoding; a
// nonzero result of edit is returned with nothing written. ERROR_INVALID_DATA, changing nothing, for a
// file that is not valid text in its encoding.
DWORD fileContentsEdit(const QString& path, const std::function<DWORD(QString&)>& edit);
// Replaces every occurrence of each pair's first text by its second, pair after pair, as fileContentsEdit.
DWORD fileContentsReplace(const QString& path, const std::vector<std::pair<QString, QString>>& pairs);

// --- the decoder of fileReadFile, for tests and fuzzing ---

// Bytes as text: a byte-order mark decides, else the encoding (1: UTF-16LE, any other: UTF-8). Invalid
// UTF-8 and an odd last byte of UTF-16 become U+FFFD; valid reports whether there were none.
QString DecodeText(std::string_view bytes, int encoding, bool* valid = nullptr);
// The lines of a text, as fileReadFile gives them.
QStringList SplitTextLines(const QString& text);
// The bytes fileWriteFile writes; false for an encoding that is not a TEXT_ENCODING.
bool EncodeText(const QString& text, int encoding, std::string& bytes);

}  // namespace Uxfiles

// The Linux host's own programs as its desktop shows them: the desktop entries under the XDG data folders
// name a program's icon, and the icon theme (the user's, then hicolor, then the plain pixmaps folders)
// gives its file at the size a process list shows. The readers take any text; a malformed entry or theme
// is skipped, never a crash. The parsers are pure; programIcon keeps a cache under a lock (thread-safe).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/icon.h"

namespace kes::live {

// The groups of a key file (desktop entries, index.theme, settings.ini), each key's raw value; the first
// of a repeated group or key counts. Comments, blank lines and lines of no form are skipped.
using KeyGroup = std::map<std::string, std::string, std::less<>>;
std::map<std::string, KeyGroup, std::less<>> parseKeyFile(std::string_view text);

// A string value with its escapes (\s \n \t \r \\) undone.
std::string unescapeValue(std::string_view raw);

// An Exec value (already unescaped) as its arguments: blanks split, double quotes group (with \", \`, \$
// and \\ inside), field codes such as %f dropped and %% kept as %. Empty for an unterminated quote.
std::vector<std::string> splitExec(std::string_view exec);

// What an application's desktop entry says of its program.
struct DesktopEntry {
  std::string program;  // the first argument of Exec after any "env NAME=VALUE" prefix; may be empty
  std::string icon;     // the Icon value, unescaped; empty without one
  bool hidden = false;  // Hidden=true: the entry counts as deleted
};
// Nothing for a text without a "Desktop Entry" group or whose Type is not Application.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// One folder of an icon theme, as its index.theme describes it.
struct IconDirectory {
  enum class Kind { Fixed, Scalable, Threshold };
  std::string path;
  Kind kind = Kind::Threshold;
  int size = 0, scale = 1, minSize = 0, maxSize = 0, threshold = 2;
};
struct IconThemeIndex {
  std::vector<std::string> inherits;
  std::vector<IconDirectory> directories;
};
// Nothing without an "Icon Theme" group; a listed folder without a valid Size is left out.
std::optional<IconThemeIndex> parseIconTheme(std::string_view text);

// Where a Linux desktop looks for its entries and icons, from XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME and HOME
// (with their defaults).
struct XdgDirs {
  std::filesystem::path dataHome;
  std::vector<std::filesystem::path> dataDirs;
  std::filesystem::path configHome;
  std::filesystem::path home;

  static XdgDirs fromEnvironment();
  // The data folders in order of precedence: the user's first.
  std::vector<std::filesystem::path> dataSearch() const;
  // The folders icon themes live in, then /usr/share/pixmaps for icons of no theme.
  std::vector<std::filesystem::path> iconBases() const;
  bool operator==(const XdgDirs&) const = default;
};

// The icon theme the user chose (gtk-icon-theme-name in the user's GTK settings), else "hicolor".
std::string userIconTheme(const XdgDirs& dirs);

// The icon file of an icon name: an absolute path as it is, else the nearest to `size` pixels in the
// theme, its parents and hicolor, else in the base folders themselves. Only formats we can read (PNG, XPM).
std::optional<std::filesystem::path> findIconFile(std::string_view icon, const XdgDirs& dirs, std::string_view theme,
                                                  int size);

// The Icon value of the desktop entry for a program (a path or a bare name, as a process's first argument
// gives it): an entry whose Exec names the same path, else the same file name, else an entry named after
// the program; entries of the user's folders hide those of the system's with the same id.
std::optional<std::string> findProgramIconName(std::string_view program, const XdgDirs& dirs);

// The small icon of a Linux program, from the environment's folders; nothing where its desktop entry,
// icon file or picture cannot be found or read. Each icon file is read once while it is unchanged.
std::shared_ptr<const shell::IconImage> programIcon(std::string_view program);

}  // namespace kes::live

// KesBase's writer of one HTML page: the page's text is collected and written, as UTF-8 without any
// envelope, through a temporary file that replaces the page only on Close(1), so a failed write leaves
// an earlier page as it was. One object per page, used by one thread.
#pragma once

#include <string>

#include <QString>

#include "outside/kesbase/pendingfile.h"
#include "platform/win32/types.h"

class CHtmlFile {
 public:
  CHtmlFile() = default;
  CHtmlFile(const CHtmlFile&) = delete;
  CHtmlFile& operator=(const CHtmlFile&) = delete;
  // An unclosed page is dropped.
  ~CHtmlFile() = default;

  // Prepares the page `file` in `folder`, the folder that holds it (paths as Uxfiles reads them):
  // ERROR_PATH_NOT_FOUND when the folder is missing, ERROR_ACCESS_DENIED when the file is a folder.
  DWORD Initialize(const QString& file, const QString& folder);
  // Appends text to the page.
  void InsertHtmlBody(const QString& html);
  // With save non-zero writes the page in place of the file; otherwise drops it. ERROR_INVALID_HANDLE
  // when the page was not initialised or is closed already.
  DWORD Close(int save);

  // A link target for a page of the same output folder: the file name of a full path, or the parts of a
  // relative one, each percent-encoded as UTF-8 (all but letters, digits and "-._~") and joined by "/".
  static QString NormalizeFilepathForHTML(const QString& path);

 private:
  kesbase::PendingFile file_;
  std::string body_;
};

#include "outside/kesbase/htmlfile.h"

#include <filesystem>

#include <QUrl>

#include "outside/kesbase/uxfiles.h"

DWORD CHtmlFile::Initialize(const QString& file, const QString& folder) {
  file_.Discard();
  body_.clear();
  std::filesystem::path page, place;
  if (const DWORD rc = Uxfiles::ResolvePath(file, page); rc != ERROR_SUCCESS) return rc;
  if (const DWORD rc = Uxfiles::ResolvePath(folder, place); rc != ERROR_SUCCESS) return rc;
  std::error_code ec;
  if (!std::filesystem::is_directory(place, ec)) return ERROR_PATH_NOT_FOUND;
  return file_.Open(page);
}

void CHtmlFile::InsertHtmlBody(const QString& html) { body_ += html.toStdString(); }

DWORD CHtmlFile::Close(int save) {
  if (!file_.IsOpen()) return ERROR_INVALID_HANDLE;
  if (!save) {
    file_.Discard();
    body_.clear();
    return ERROR_SUCCESS;
  }
  file_.Write(body_);
  body_.clear();
  return file_.Commit(true);
}

QString CHtmlFile::NormalizeFilepathForHTML(const QString& path) {
  QString unified = path;
  unified.replace(u'\\', u'/');
  const bool absolute = unified.startsWith(u'/') || (unified.size() >= 2 && unified[1] == u':');
  QStringList parts = unified.split(u'/', Qt::SkipEmptyParts);
  parts.removeAll(QStringLiteral("."));
  if (absolute && !parts.isEmpty()) parts = QStringList{parts.last()};
  QStringList encoded;
  for (const QString& part : parts) encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
  return encoded.join(u'/');
}

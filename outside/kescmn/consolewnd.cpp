#include "outside/kescmn/consolewnd.h"

#include <QStringList>

#include "core/console.h"

CConsoleWnd::~CConsoleWnd() { ReleaseReceiver(); }

void CConsoleWnd::InitializeAsReceiver() {
  SetConsoleReceiver([this](UINT level, const std::string& text) { AddMessage(level, QString::fromStdString(text)); });
  receiver_ = true;
}

void CConsoleWnd::ReleaseReceiver() {
  if (!receiver_) return;
  SetConsoleReceiver({});
  receiver_ = false;
}

void CConsoleWnd::AddMessage(unsigned level, const QString& text) {
  {
    std::lock_guard guard(lock_);
    lines_.push_back({level, text});
  }
  emit messageAdded(level, text);
}

QVector<CConsoleWnd::Line> CConsoleWnd::GetLines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

QStringList CConsoleWnd::GetTexts(unsigned level) const {
  std::lock_guard guard(lock_);
  QStringList out;
  for (const Line& line : lines_)
    if (!level || line.first == level) out << line.second;
  return out;
}

void CConsoleWnd::Clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

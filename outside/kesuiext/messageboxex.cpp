#include "outside/kesuiext/messageboxex.h"

#include <QJsonArray>

#include <mutex>
#include <utility>

namespace {

std::mutex presenterLock;
CMessageBoxEx::Presenter& presenter() {
  static CMessageBoxEx::Presenter p;
  return p;
}

}  // namespace

void CMessageBoxEx::SetTitle(const QString& title) {
  const qsizetype cut = title.indexOf(u'\n');
  caption_ = cut < 0 ? title : title.left(cut);
  heading_ = cut < 0 ? QString() : title.mid(cut + 1);
}

void CMessageBoxEx::AddButton(const QString& text, int id, bool isDefault) {
  if (isDefault)
    for (MessageBoxButton& b : buttons_) b.isDefault = false;
  buttons_.push_back({text, id, isDefault});
}

void CMessageBoxEx::SetFooterCheck(const QString& text, bool checked) {
  footerText_ = text;
  footerChecked_ = checked;
  hasFooter_ = true;
}

bool CMessageBoxEx::Choose(int id) {
  for (const MessageBoxButton& b : buttons_)
    if (b.id == id) {
      chosen_ = id;
      return true;
    }
  return false;
}

int CMessageBoxEx::CloseId() const {
  for (const MessageBoxButton& b : buttons_)
    if (b.id == 0) return 0;
  return -1;
}

int CMessageBoxEx::DefaultId() const {
  for (const MessageBoxButton& b : buttons_)
    if (b.isDefault) return b.id;
  return buttons_.empty() ? -1 : buttons_.front().id;
}

int CMessageBoxEx::ShowMessage() {
  Presenter show;
  {
    std::lock_guard<std::mutex> hold(presenterLock);
    show = presenter();
  }
  if (!show) {
    Choose(DefaultId());
    return chosen_;
  }
  const int id = show(*this);
  if (chosen_ != id) Choose(id);
  return chosen_;
}

QJsonObject CMessageBoxEx::ToJson() const {
  QJsonArray buttons;
  for (const MessageBoxButton& b : buttons_)
    buttons.append(QJsonObject{{"text", b.text}, {"id", b.id}, {"default", b.isDefault}});
  QJsonObject out{{"caption", caption_}, {"heading", heading_}, {"description", description_},
                  {"buttons", buttons}, {"icon", icon_}, {"chosen", chosen_}};
  if (hasFooter_) {
    out.insert("footer", footerText_);
    out.insert("footerChecked", footerChecked_);
  }
  return out;
}

CMessageBoxEx CMessageBoxEx::Message(const QString& caption, const QString& text, int icon) {
  CMessageBoxEx box;
  box.SetTitle(caption);
  box.SetDescription(text);
  box.SetMainIconCommon(icon);
  box.AddButton(QStringLiteral("OK"), kOkId, true);
  return box;
}

void CMessageBoxEx::SetPresenter(Presenter p) {
  std::lock_guard<std::mutex> hold(presenterLock);
  presenter() = std::move(p);
}

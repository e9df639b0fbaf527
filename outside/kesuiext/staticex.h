// KesUIExt's header band as a model: a title and a text over a background image. The widget shows it.
// One thread, the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class CStaticEx : public QObject {
  Q_OBJECT

 public:
  explicit CStaticEx(QObject* parent = nullptr) : QObject(parent) {}

  // The title in bold over the text; the size, bold flag and colour (-1: the theme's) are the band's
  // looks and kept for its widget.
  void InitializeText(const QString& title, const QString& text, int size, int bold, int color);
  // The image resource and how it is laid out (mode 3: at the band's right end).
  void SetBkImage(int icon, int size, int mode);
  QString GetTitle() const { return title_; }
  QString GetText() const { return text_; }
  int GetBkImage() const { return icon_; }
  int GetTextSize() const { return size_; }

 signals:
  void changed();

 private:
  QString title_, text_;
  int size_ = 0, bold_ = 0, color_ = -1, icon_ = 0, iconSize_ = 0, mode_ = 0;
};

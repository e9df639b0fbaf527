#include "outside/kesuiext/staticex.h"

void CStaticEx::InitializeText(const QString& title, const QString& text, int size, int bold, int color) {
  title_ = title;
  text_ = text;
  size_ = size;
  bold_ = bold;
  color_ = color;
  emit changed();
}

void CStaticEx::SetBkImage(int icon, int size, int mode) {
  icon_ = icon;
  iconSize_ = size;
  mode_ = mode;
  emit changed();
}

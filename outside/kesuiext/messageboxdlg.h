// The dialog that shows a CMessageBoxEx: caption, heading, description, one push button per option
// (object name "button<id>") and the footer check mark ("footer"). The dialog's object name is
// "CMessageBoxEx". GUI thread only.
#pragma once

#include <QCheckBox>

#include "outside/kesuiext/dialogexx.h"
#include "outside/kesuiext/messageboxex.h"

class CMessageBoxExDlg : public CDialogExx {
 public:
  static constexpr const char* kName = "CMessageBoxEx";

  explicit CMessageBoxExDlg(CMessageBoxEx& box, QWidget* parent = nullptr);

  QJsonObject ModelJson() const override { return box_.ToJson(); }
  // Chooses a button as a click does, after setting the footer check mark when asked; false for an id
  // the box has no button for.
  bool Answer(int id, bool setFooter, bool footer);

  // Makes CMessageBoxEx::ShowMessage show this dialog modally.
  static void InstallPresenter();

 protected:
  void reject() override;

 private:
  CMessageBoxEx& box_;
  QCheckBox* footer_ = nullptr;
};

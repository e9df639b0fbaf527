// KesUIExt's option box: a caption, a heading, a description, option buttons (text, id, default) and an
// optional footer check mark; showing it returns the id of the chosen button. The model is Qt Core only;
// a program with widgets installs the presenter that shows it (kesuiext/messageboxdlg.h). One thread.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

struct MessageBoxButton {
  QString text;
  int id = 0;
  bool isDefault = false;
};

class CMessageBoxEx {
 public:
  // Icons a box shows, in MessageBoxW's numbers.
  static constexpr int kIconError = 16;
  static constexpr int kIconQuestion = 32;
  static constexpr int kIconWarning = 48;
  static constexpr int kIconInformation = 64;
  // The id of a message's one button (IDOK).
  static constexpr int kOkId = 1;

  // "Caption\nHeading": the window's caption is the first line, the heading the rest.
  void SetTitle(const QString& title);
  void SetDescription(const QString& text) { description_ = text; }
  void AddButton(const QString& text, int id, bool isDefault = false);
  void SetFooterCheck(const QString& text, bool checked);
  // An icon of the program's own resources, or one of the common ones above.
  void SetMainIcon(int resource) { icon_ = resource; }
  void SetMainIconCommon(int common) { icon_ = common; }

  QString Caption() const { return caption_; }
  QString Heading() const { return heading_; }
  QString Description() const { return description_; }
  const std::vector<MessageBoxButton>& Buttons() const { return buttons_; }
  QString FooterText() const { return footerText_; }
  bool FooterChecked() const { return footerChecked_; }
  void SetFooterChecked(bool checked) { footerChecked_ = checked; }
  int Icon() const { return icon_; }

  // Records the choice; false (nothing recorded) for an id no button has.
  bool Choose(int id);
  // The chosen id, or -1 before a choice.
  int ChosenId() const { return chosen_; }
  // What closing the box without a button chooses: the button with id 0 when there is one; otherwise
  // the box cannot be closed that way and this is -1.
  int CloseId() const;
  // The default button's id, else the first button's, else -1.
  int DefaultId() const;

  // Shows the box through the presenter and returns the chosen id. Without a presenter (a program with
  // no windows) the default button is chosen.
  int ShowMessage();

  // Caption, heading, description, buttons, footer and choice, for UI scripts and tests.
  QJsonObject ToJson() const;

  // A message: the caption and text with one OK button.
  static CMessageBoxEx Message(const QString& caption, const QString& text, int icon);

  using Presenter = std::function<int(CMessageBoxEx&)>;
  // Replaces the process's presenter; an empty one removes it.
  static void SetPresenter(Presenter presenter);

 private:
  QString caption_, heading_, description_, footerText_;
  std::vector<MessageBoxButton> buttons_;
  bool footerChecked_ = false;
  bool hasFooter_ = false;
  int icon_ = kIconWarning;
  int chosen_ = -1;
};

// The UI script that KESTRAVA_UI_SCRIPT names: steps played against the program's dialogs by name, so a
// test drives a GUI program from outside. One step a line, words separated by blanks, "double quotes"
// around a word with blanks (\" and \\ inside), "#" starts a comment line:
//   shift                      hold Shift at start (the program asks UiScript::ShiftHeld)
//   dialog NAME [MS]           wait up to MS (10000) for the dialog NAME to show; it becomes the current one
//   press NAME                 click the button whose object name or text is NAME; while a long pass holds
//                              the GUI thread the script plays on from its wait indicator, so "press abort"
//                              reaches the indicator's abort button
//   set NAME TEXT              set the text of a field (line edit, spin box, combo box)
//   tick NAME on|off           set a check box
//   select LIST ROW [MS]       wait up to MS (10000) for the list or table LIST to hold ROW (a row number
//                              from 0, or a text one of its cells shows) and make it the current row
//   answer ID [tick|notick] [MS]  wait for an option box, set its footer check mark, choose the button ID
//   wait KEY VALUE [MS]        wait until the current dialog's model has KEY equal to VALUE (an array
//                              counts as its length)
//   dump FILE                  write the current dialog's model as JSON
//   shot NAME                  save the current dialog as it is now into the screenshot folder, as NAME
//   close                      close the current dialog
// Pure parser; thread-safe.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

struct UiStep {
  enum Kind { Shift, Dialog, Press, Set, Tick, Answer, Wait, Dump, Shot, Close, Select };
  Kind kind = Close;
  QString name;   // dialog, button, field, key or file
  QString value;  // field text, wait value, row
  int number = 0;     // answer id
  bool flag = false;  // tick state; answer: set the footer check mark
  bool hasFlag = false;
  int limitMs = 10000;
  int line = 0;
};

struct UiScript {
  static constexpr int kMaxLimitMs = 600000;
  static constexpr qsizetype kMaxSteps = 10000;
  static constexpr qsizetype kMaxLine = 4096;

  std::vector<UiStep> steps;
  bool shiftHeld = false;

  // False with a message naming the line for a script that is not one.
  static bool Parse(const QString& text, UiScript& out, QString& error);
};

// KesUIExt's wait indicator as a model: a text, an optional abort button and the abort request. Long work
// on the GUI thread calls CheckForAbort between its steps; that lets the event loop run (so the window
// repaints and the abort button can be pressed) and answers whether the user asked to stop. The widget
// shows it while it is open. One thread, the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class WaitProcessing : public QObject {
  Q_OBJECT

 public:
  explicit WaitProcessing(QObject* parent = nullptr) : QObject(parent) {}
  ~WaitProcessing() override;

  // Opens the indicator with its text; a new Show clears an earlier abort request.
  void Show(const QString& text, bool abortButton);
  void SetText(const QString& text);
  void Close();
  bool IsOpen() const { return open_; }
  bool HasAbortButton() const { return abortButton_; }
  QString GetText() const { return text_; }

  // The abort button's press.
  void RequestAbort();
  // With processEvents set the pending events run first (the pass's own hook too); then whether an
  // abort was asked for since Show.
  bool CheckForAbort(int processEvents);

  // Called by CheckForAbort before it answers, for tests and scripts that act between two steps.
  void SetStepHook(std::function<void()> hook) { hook_ = std::move(hook); }
  // Called by every indicator's CheckForAbort after its own hook: the UI script plays its steps while a
  // pass holds the GUI thread, so it can press the abort button.
  static void SetGlobalStepHook(std::function<void()> hook);

 signals:
  void changed();

 private:
  QString text_;
  bool open_ = false;
  bool abortButton_ = false;
  bool aborted_ = false;
  std::function<void()> hook_;
};

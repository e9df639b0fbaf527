// The base of the agent tools' dialogs: the tool's model (named for scripts and screenshots by the
// dialog's object name), its target, bringing the dialog to the front (counted by the model), and one
// step after the first show, once the view is ready. GUI thread only.
#pragma once

#include <QJsonObject>
#include <QTimer>

#include <utility>

#include "outside/kescmn/agenttoolwidgets.h"
#include "outside/kesuiext/dialogexx.h"

template <typename ToolModel>
class CAgentToolDialog : public CDialogExx {
 public:
  template <typename... ModelArgs>
  CAgentToolDialog(const QString& name, QWidget* parent, ModelArgs&&... args)
      : CDialogExx(name, parent), model_(std::forward<ModelArgs>(args)...) {}

  ToolModel& Model() { return model_; }
  QJsonObject ModelJson() const override { return model_.ToJson(); }
  void GetTargetFocus(QString& host, QString& secondPart) const { model_.GetTargetFocus(host, secondPart); }
  // Shows, restores, raises and activates the window; the model counts it.
  void SetForegroundFocus() {
    Kescmn::BringToFront(this);
    model_.SetForegroundFocus();
  }

 protected:
  // Runs once, after the first show has been painted.
  virtual void OnFirstShow() {}
  void showEvent(QShowEvent* event) override {
    CDialogExx::showEvent(event);
    if (shown_) return;
    shown_ = true;
    QTimer::singleShot(0, this, [this] { OnFirstShow(); });
  }

  ToolModel model_;

 private:
  bool shown_ = false;
};

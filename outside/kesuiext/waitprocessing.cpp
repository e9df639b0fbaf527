#include "outside/kesuiext/waitprocessing.h"

#include <QCoreApplication>

namespace {

std::function<void()>& globalHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

WaitProcessing::~WaitProcessing() = default;

void WaitProcessing::SetGlobalStepHook(std::function<void()> hook) { globalHook() = std::move(hook); }

void WaitProcessing::Show(const QString& text, bool abortButton) {
  text_ = text;
  abortButton_ = abortButton;
  aborted_ = false;
  open_ = true;
  emit changed();
}

void WaitProcessing::SetText(const QString& text) {
  text_ = text;
  emit changed();
}

void WaitProcessing::Close() {
  open_ = false;
  emit changed();
}

void WaitProcessing::RequestAbort() {
  if (open_ && abortButton_) aborted_ = true;
}

bool WaitProcessing::CheckForAbort(int processEvents) {
  if (processEvents) {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    if (hook_) hook_();
    if (const std::function<void()> global = globalHook()) global();
  }
  return aborted_;
}

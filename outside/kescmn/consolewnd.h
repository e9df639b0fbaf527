// Kescmn's console window as a model: the console messages of the process, each with its level (16
// error, 48 warning, 64 information), in arrival order. A widget (consolewndwidget.h) shows them. Messages
// may arrive on any thread; the model keeps them under its lock and signals each one.
#pragma once

#include <QObject>
#include <QString>
#include <QVector>
#include <mutex>
#include <utility>

class CConsoleWnd : public QObject {
  Q_OBJECT

 public:
  using Line = std::pair<unsigned, QString>;

  explicit CConsoleWnd(QObject* parent = nullptr) : QObject(parent) {}
  // Stops receiving when it was the receiver.
  ~CConsoleWnd() override;

  // Makes this window the receiver of the process's console messages, as the dialog's initialisation
  // does; the receiver is removed again by the destructor or ReleaseReceiver.
  void InitializeAsReceiver();
  void ReleaseReceiver();
  void AddMessage(unsigned level, const QString& text);
  QVector<Line> GetLines() const;
  // The texts of that level (all levels for 0), in order.
  QStringList GetTexts(unsigned level = 0) const;
  void Clear();

 signals:
  void messageAdded(unsigned level, const QString& text);

 private:
  mutable std::mutex lock_;
  QVector<Line> lines_;
  bool receiver_ = false;
};

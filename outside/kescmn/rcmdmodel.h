// The remote command tool's model: request 101 on one agent connection (as the client's own identity, or
// with "authMode" 1 as the account of the target's second part and the password the user gives), then
// the console relay as the client: 2 once the view is ready, 5 for each line typed, 6 for Ctrl+C, 7 on
// close; the agent's output and error text (3, 4) gather in the view until the console ends (7). A reader
// thread reads the relay; what it reads reaches the model on the GUI thread. Each target's command
// history is kept in the data folder. Everything but the reader is for the GUI thread.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>

#include "outside/kescmn/agenttool.h"
#include "outside/kescmn/relayclient.h"

class CRCMD_Model : public QObject {
  Q_OBJECT

 public:
  enum class State { Idle, Running, Ended, Failed };

  // dataFolder and sharedDataFolder are Windows paths of this computer (the history goes in the first,
  // else the second; none keeps no history).
  CRCMD_Model(Kescmn::AgentToolTarget target, QString dataFolder, QString sharedDataFolder, QObject* parent = nullptr);
  ~CRCMD_Model() override;

  // The account of the second part (empty: the client's own identity).
  QString Account() const { return link_.Target().secondPart; }
  // Starts the console and tells the agent the view is ready. 0 or the failure (the logon error for a
  // wrong password); the tool stays open and Start may run again.
  HRESULT Start(const QString& password = {});
  // One line for the console (its line end added) and the history; false when no console runs.
  bool SendLine(const QString& line);
  bool SendBreak();
  // Sends 7 and ends the session; the reader thread is gone when it returns.
  void Close();

  State GetState() const { return state_; }
  QString Output() const { return output_; }
  QString Error() const { return error_; }
  QStringList History() const { return history_; }
  void GetTargetFocus(QString& host, QString& secondPart) const;
  void SetForegroundFocus() { ++foreground_; }
  int ForegroundCount() const { return foreground_; }
  // "host", "account", "state" (idle, running, ended, failed), "output", "error", "history", "foreground".
  QJsonObject ToJson() const;

  // The most output text kept; older text is dropped first.
  static constexpr qsizetype kMaxOutput = 1 << 20;
  static constexpr qsizetype kMaxHistory = 100;

 signals:
  void Changed();

 private:
  void OnEvent(const Kescmn::RelayEvent& event);
  void EndSession();
  bool Write(const std::function<bool(kes::agent::RelayStream&)>& write);
  QString HistoryFile() const;
  void LoadHistory();
  void SaveHistory() const;

  Kescmn::AgentToolLink link_;
  QString dataFolder_, sharedDataFolder_;
  std::shared_ptr<kes::agent::AgentClient> console_;
  kes::agent::RelayStream stream_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
  State state_ = State::Idle;
  QString output_, error_;
  QStringList history_;
  int foreground_ = 0;
};

#include "outside/kescmn/rcmdmodel.h"

#include <QJsonArray>
#include <QMetaObject>

#include <filesystem>

#include "agent/protocol/filechunk.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"

namespace {

constexpr std::int32_t kCmdConsole = 101;

std::u16string W(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

}  // namespace

CRCMD_Model::CRCMD_Model(Kescmn::AgentToolTarget target, QString dataFolder, QString sharedDataFolder, QObject* parent)
    : QObject(parent), link_(std::move(target)), dataFolder_(std::move(dataFolder)), sharedDataFolder_(std::move(sharedDataFolder)) {
  link_.SetTimeout(30000);
  LoadHistory();
}

CRCMD_Model::~CRCMD_Model() { Close(); }

HRESULT CRCMD_Model::Start(const QString& password) {
  if (state_ == State::Running) return 0;
  EndSession();
  kes::agent::KesCSFrame request, answer;
  request.ID = kCmdConsole;
  const bool named = !Account().isEmpty();
  request.AddDataUInt(named ? 1 : 0, u"authMode");
  request.AddDataString(W(Account()), u"account");
  // Without an account the agent has no use for a password, and it would go unchecked by the link's
  // secrecy.
  request.AddDataString(named ? W(password) : std::u16string(), u"pwd");
  HRESULT result = link_.Call(request, answer, named && !password.isEmpty());
  // The console's answers carry Win32 codes; shown in the form every tool shows.
  if (result == 0 && answer.resultCode != 0)
    result = answer.resultCode <= 0xFFFFu ? Kescmn::HResultOf(answer.resultCode) : static_cast<HRESULT>(answer.resultCode);
  if (result != 0) {
    error_ = link_.ErrorText(result);
    emit Changed();
    return result;
  }
  // From here the connection carries the relay and belongs to the console.
  console_ = std::shared_ptr<kes::agent::AgentClient>(link_.Release());
  console_->SetTimeout(-1);
  auto console = console_;
  stream_ = {[console](void* data, std::uint32_t size) { return console->ReadBytes(data, size); },
             [console](const void* data, std::uint32_t size) { return console->SendBytes(data, size); }};
  closing_ = false;
  state_ = State::Running;
  error_.clear();
  reader_ = std::thread([this, stream = stream_]() mutable {
    Kescmn::ReadRelayUntilEnd(
        stream,
        [this](const Kescmn::RelayEvent& event) {
          QMetaObject::invokeMethod(this, [this, event] { OnEvent(event); }, Qt::QueuedConnection);
        },
        [this] { return closing_.load(); });
  });
  if (!Write([](kes::agent::RelayStream& s) { return kes::agent::WriteRelaySignal(s, kes::agent::kRelayClientReady); })) {
    error_ = QStringLiteral("The connection to the agent was lost.");
    state_ = State::Failed;
    EndSession();
  }
  emit Changed();
  return state_ == State::Running ? 0 : kes::agent::kNoConnection;
}

bool CRCMD_Model::Write(const std::function<bool(kes::agent::RelayStream&)>& write) {
  return state_ == State::Running && console_ && write(stream_);
}

bool CRCMD_Model::SendLine(const QString& line) {
  if (state_ != State::Running) return false;
  if (!line.trimmed().isEmpty()) {
    history_.removeAll(line);
    history_.prepend(line);
    while (history_.size() > kMaxHistory) history_.removeLast();
    SaveHistory();
  }
  const std::u16string text = W(line + QStringLiteral("\r\n"));
  return Write([&](kes::agent::RelayStream& s) { return kes::agent::WriteRelayInput(s, text); });
}

bool CRCMD_Model::SendBreak() {
  return Write([](kes::agent::RelayStream& s) { return kes::agent::WriteRelaySignal(s, kes::agent::kRelayBreak); });
}

void CRCMD_Model::OnEvent(const Kescmn::RelayEvent& event) {
  if (state_ != State::Running) return;
  switch (event.kind) {
    case Kescmn::RelayEvent::kOutput:
    case Kescmn::RelayEvent::kError:
      output_ += event.text;
      if (output_.size() > kMaxOutput) output_.remove(0, output_.size() - kMaxOutput);
      break;
    case Kescmn::RelayEvent::kEnded:
      state_ = State::Ended;
      EndSession();
      break;
    case Kescmn::RelayEvent::kLost:
      state_ = State::Failed;
      error_ = QStringLiteral("The connection to the agent was lost; the remote console has ended.");
      EndSession();
      break;
    case Kescmn::RelayEvent::kRefused:
      state_ = State::Failed;
      error_ = event.text;
      EndSession();
      break;
  }
  emit Changed();
}

void CRCMD_Model::Close() {
  if (state_ == State::Running) {
    closing_ = true;
    Write([](kes::agent::RelayStream& s) { return kes::agent::WriteRelaySignal(s, kes::agent::kRelayClose); });
    state_ = State::Ended;
  }
  EndSession();
  link_.Disconnect();
}

void CRCMD_Model::EndSession() {
  closing_ = true;
  // Closing the connection wakes a reader that waits for the agent.
  if (console_) console_->Disconnect();
  if (reader_.joinable()) reader_.join();
  console_.reset();
  stream_ = {};
}

void CRCMD_Model::GetTargetFocus(QString& host, QString& secondPart) const {
  host = link_.Target().host;
  secondPart = link_.Target().secondPart;
}

QJsonObject CRCMD_Model::ToJson() const {
  static const char* const kStates[] = {"idle", "running", "ended", "failed"};
  return QJsonObject{{"host", link_.Target().host},
                     {"account", Account()},
                     {"state", QString::fromLatin1(kStates[static_cast<int>(state_)])},
                     {"output", output_},
                     {"error", error_},
                     {"history", QJsonArray::fromStringList(history_)},
                     {"foreground", foreground_}};
}

QString CRCMD_Model::HistoryFile() const {
  const QString folder = !dataFolder_.isEmpty() ? dataFolder_ : sharedDataFolder_;
  if (folder.isEmpty()) return {};
  QString name = link_.Target().host.toLower();
  for (QChar& c : name)
    if (!c.isLetterOrNumber() && c != QLatin1Char('.') && c != QLatin1Char('-')) c = QLatin1Char('_');
  const auto local = kes::fs::fromWindowsPath(W(folder + QStringLiteral("\\RCmdHistory\\") + name + QStringLiteral(".txt")));
  return local ? QString::fromStdString(local.path.string()) : QString();
}

void CRCMD_Model::LoadHistory() {
  const QString path = HistoryFile();
  // A history file is ours, but read with care all the same: a bounded read (one beyond it is not ours),
  // lines as text.
  std::string bytes;
  if (path.isEmpty() || kes::fs::readMappedFile(path.toStdString(), bytes, 1 << 20) != 0) return;
  const QString text = QString::fromStdString(bytes);
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (history_.size() >= kMaxHistory) break;
    history_.push_back(line.trimmed());
  }
}

void CRCMD_Model::SaveHistory() const {
  const QString path = HistoryFile();
  if (path.isEmpty()) return;
  const std::filesystem::path file = path.toStdString();
  if (kes::fs::makeHostFolders(file.parent_path()) != 0) return;
  QByteArray text;
  for (const QString& line : history_) text += (QString(line).remove(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
  kes::fs::replaceHostFile(file, std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

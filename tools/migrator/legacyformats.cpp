#include "tools/migrator/legacyformats.h"

#include <limits>

#include "core/textutil.h"

namespace LEGACY_OBJECTS {

const QString kEmptyScheduleBlock = QStringLiteral(
    "<Schedule><csScheduleTaskName></csScheduleTaskName><ScheduleDefined>FALSE</ScheduleDefined>"
    "<convertType>0</convertType><csSenderEmail></csSenderEmail><csNotifyEmail></csNotifyEmail>"
    "<csNotifySubjectField></csNotifySubjectField><csNotifyIncludeCLog>TRUE</csNotifyIncludeCLog>"
    "<csNotifyIncludReport>FALSE</csNotifyIncludReport><csNotifyIncludFailed>FALSE</csNotifyIncludFailed>"
    "<csNotifyIncludProcessed>FALSE</csNotifyIncludProcessed><dwProccessPriority>32</dwProccessPriority>"
    "<execMode>0</execMode><csPostExecCmd></csPostExecCmd><csRunAsAcct></csRunAsAcct>"
    "<csRunAsAcctPwd></csRunAsAcctPwd><csRunAsLocalAcct></csRunAsLocalAcct>"
    "<csRunAsLocalAcctPwd></csRunAsLocalAcctPwd><smtpDefined>FALSE</smtpDefined></Schedule>");

int LegacyNumber(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i].unicode() - u'0');
    if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max() + 1LL;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

bool ParseCustomControlLine(const QString& line, CUSTOMCONTROLS& out) {
  // A name or path with a character that did not decode would be stored as another one.
  if (line.contains(QChar::ReplacementCharacter)) return false;
  const int fields = CoreObjects::CountFields(line, u'|');
  if (fields < 3) return false;
  CUSTOMCONTROLS record;
  record.name = CoreObjects::GetDelimitedFieldByChar(line, u'|', 1);
  record.path = CoreObjects::GetDelimitedFieldByChar(line, u'|', 2);
  record.arguments = CoreObjects::GetDelimitedFieldByChar(line, u'|', 3);
  if (fields >= 4) record.controlType = LegacyNumber(CoreObjects::GetDelimitedFieldByChar(line, u'|', 4));
  if (fields >= 5) record.console = LegacyNumber(CoreObjects::GetDelimitedFieldByChar(line, u'|', 5));
  if (record.name.isEmpty() || record.path.isEmpty()) return false;
  out = record;
  return true;
}

int CustomControlType(int controlType) { return controlType >= 1 && controlType <= 3 ? controlType : 0; }

bool ParsePackageInfo(const QString& text, PACKAGE_INFO& out) {
  const int fields = CoreObjects::CountFields(text, u'|');
  auto field = [&](int index) {
    if (index > fields) return QString();
    const QString value = CoreObjects::GetDelimitedFieldByChar(text, u'|', index);
    return value == QStringLiteral(" ") ? QString() : value;
  };
  PACKAGE_INFO info;
  info.path = field(1);
  info.command = field(2);
  const QString allUsers = field(3);
  if (!allUsers.isEmpty()) info.allUsers = LegacyNumber(allUsers);
  if (info.path.isEmpty()) return false;
  out = info;
  return true;
}

QString ScheduleBlock(const QString& text) {
  static const QString open = QStringLiteral("<Schedule>");
  static const QString close = QStringLiteral("</Schedule>");
  const qsizetype start = text.indexOf(open);
  if (start < 0) return {};
  const qsizetype end = text.indexOf(close, start + open.size());
  if (end < 0) return {};
  return text.mid(start, end + close.size() - start);
}

bool ReplaceScheduleBlock(const QString& text, QString& out) {
  const QString block = ScheduleBlock(text);
  if (block.isEmpty()) return false;
  const qsizetype start = text.indexOf(block);
  out = text.left(start) + kEmptyScheduleBlock + text.mid(start + block.size());
  return true;
}

}  // namespace LEGACY_OBJECTS

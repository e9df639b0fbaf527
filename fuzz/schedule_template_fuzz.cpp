// Arbitrary bytes as a schedule template (a property bag) and as a list of them, as the templates file
// holds them: every trigger record reads into a TASK_TRIGGER, and a record made from that trigger reads
// back to the same bytes.
#include <cstdint>
#include <cstring>

#include "platform/text/qstring.h"
#include "scopeaction/model/schedule.h"

namespace {

void CheckTemplate(const OScheduleTemplate& scheduleTemplate) {
  scheduleTemplate.isDefined();
  for (int index = 0; index < scheduleTemplate.getTriggerCount(); ++index) {
    const CoreObjects::ODataObject record = scheduleTemplate.getTriggerObject(index);
    const TASK_TRIGGER trigger = OScheduleTemplate::ReadTriggerRecord(record);
    const QString text = kes::text::toQString(record.GetStringW("dname"));
    const TASK_TRIGGER again = OScheduleTemplate::ReadTriggerRecord(OScheduleTemplate::MakeTriggerRecord(text, trigger));
    if (std::memcmp(&trigger, &again, sizeof trigger) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CoreObjects::OMemObject bytes;
  if (!bytes.SetData(data, size)) return 0;

  CoreObjects::ODataObject bag;
  bag.Deserialize(bytes);
  CheckTemplate(OScheduleTemplate(bag));

  CoreObjects::OMemObject copy;
  if (!copy.SetData(data, size)) return 0;
  OScheduleTemplateList list;
  list.Deserialize(copy);
  for (int position = 1; position <= list.GetCount(); ++position) CheckTemplate(OScheduleTemplate(list.GetAt(position)));
  return 0;
}

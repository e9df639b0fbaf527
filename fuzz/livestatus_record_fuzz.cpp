// Feeds arbitrary bytes to the live-status files' reader: the record text alone, as an event and as a
// control, then the same bytes as an event file of a live-status folder, read back by the folder's reader.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "scopeaction/engine/livestatus.h"

using LIVE_STATUS_IMPL::CScopeAction_LiveStatus;
using LIVE_STATUS_IMPL::OSAO_Control;
using LIVE_STATUS_IMPL::OSAO_Event;

namespace {

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(Root(), ec);
}

// A network root of its own, so that a run never touches a real one.
CScopeAction_LiveStatus& Folder() {
  static CScopeAction_LiveStatus* live = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kes-fuzz-live-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Root() = pattern;
    std::atexit(&RemoveRoot);
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "FUZZHOST", 1);
    auto* made = new CScopeAction_LiveStatus();
    made->Initialize(u"C:\\ProgramData\\Kestrava");
    return made;
  }();
  return *live;
}

void Exercise(const OSAO_Event& event) {
  (void)event.IsDefined();
  (void)event.getStateString();
  (void)event.getCompletionPercent();
  (void)event.getScopeActionFileName();
  (void)event.getEventTimestamp();
  (void)event.getMsgVersionId();
  (void)event.getOwnerPID();
  (void)event._getEventFilePath();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CoreObjects::ODataObject record;
  if (LIVE_STATUS_IMPL::ReadLiveStatusRecord(bytes, record)) {
    Exercise(OSAO_Event(record));
    const OSAO_Control control(record);
    (void)control.getControl();
    (void)control.getRecipientPID();
  }

  CScopeAction_LiveStatus& live = Folder();
  const std::filesystem::path folder = Root() / "hosts" / "FUZZHOST" / "drive_c" / "ProgramData" / "Kestrava" / "LiveStatus";
  std::ofstream(folder / "Input.sle", std::ios::binary | std::ios::trunc) << bytes;
  // The owner test is left out: it would delete the file of a pid read from the input.
  const CoreObjects::ODataObjectList events = live.QueryAvailableEvents(0);
  for (int position = 1; position <= events.GetCount(); ++position) Exercise(OSAO_Event(events.GetAt(position)));
  std::error_code ec;
  std::filesystem::remove(folder / "Input.sle", ec);
  return 0;
}

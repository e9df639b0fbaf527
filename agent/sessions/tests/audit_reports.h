// Test support: remote-control reports as request 139 carries them.
#pragma once

#include <cstdint>
#include <string>

#include "records/inventoryrecords.h"

namespace kes::testing {

struct ReportFields {
  std::u16string consoleUser = u"PC01\\pat";
  std::u16string admin = u"KESTRAVA\\admin";
  std::u16string adminComputer = u"WS01";
  std::u16string qualifier{};  // "XtPtIn"
  std::uint64_t start = 1357567200;
  bool ended = true;
  bool stealth = false;
  std::int32_t session = 1;
};

// A start report, or an end report (ten minutes later) with its notification pending.
inline Services::KCoS::Operator::ORCEvent MakeReport(const ReportFields& f) {
  Services::KCoS::Operator::ORCEvent event;
  event.SetconsUser(f.consoleUser);
  event.SetadminUser(f.admin);
  event.SetadminMac(f.adminComputer);
  event.SetXtPtIn(f.qualifier);
  event.SetstartTime(f.start);
  event.SetendTime(f.ended ? f.start + 600 : 0);
  event.SetSessionID(f.session);
  event.SetIsStealth(f.stealth);
  event.SetIsNfyPnd(f.ended);
  return event;
}

}  // namespace kes::testing

// The keyed records that drive the report generator: a report request and the values of one HTML page.
// Both are ODataObject bags (copies share one body) read through getters; an absent text reads empty and
// an absent number 0. As thread-safe as ODataObject: one thread changes a record at a time.
#pragma once

#include <cstdint>

#include "core/dataobject.h"
#include "core/memobject.h"

namespace nsScopeActionReportGenerator {

// A report request.
class OSAReportParams : public CoreObjects::ODataObject {
 public:
  static constexpr char kType[] = "_type";        // int32: the report type
  static constexpr char kRName[] = "_rName";      // text: the scope action's name
  static constexpr char kOutDir[] = "_OutDir";    // text: output folder
  static constexpr char kDataSrc[] = "_DataSrc";  // text: folder of the run record
  static constexpr char kClog[] = "_Clog";        // text: the run's console log, set only when it exists

  OSAReportParams() = default;
  explicit OSAReportParams(const CoreObjects::ODataObject& other) : CoreObjects::ODataObject(other) {}

  std::int32_t GetType() const { return GetInt32(kType); }
  CoreObjects::OString GetRName() const { return CoreObjects::OString(GetStringW(kRName)); }
  CoreObjects::OString GetOutDir() const { return CoreObjects::OString(GetStringW(kOutDir)); }
  CoreObjects::OString GetDataSrc() const { return CoreObjects::OString(GetStringW(kDataSrc)); }
  CoreObjects::OString GetClog() const { return CoreObjects::OString(GetStringW(kClog)); }
};

// The values of one HTML page; each fills the master page's placeholder of the same role as it is.
class OSAHTML_PageData : public CoreObjects::ODataObject {
 public:
  static constexpr char kTitle[] = "_title";    // page title, also the end of the window title
  static constexpr char kSTitle[] = "_stitle";  // subtitle line
  static constexpr char kStats[] = "_stats";    // statistics line
  static constexpr char kNav[] = "_nav";        // navigation markup
  static constexpr char kReport[] = "_report";  // the page body
  static constexpr char kProdID[] = "_ProdID";  // optional int32: 1 selects the second brand

  OSAHTML_PageData() = default;
  explicit OSAHTML_PageData(const CoreObjects::ODataObject& other) : CoreObjects::ODataObject(other) {}

  CoreObjects::OString GetTitle() const { return CoreObjects::OString(GetStringW(kTitle)); }
  CoreObjects::OString GetSTitle() const { return CoreObjects::OString(GetStringW(kSTitle)); }
  CoreObjects::OString GetStats() const { return CoreObjects::OString(GetStringW(kStats)); }
  CoreObjects::OString GetNav() const { return CoreObjects::OString(GetStringW(kNav)); }
  CoreObjects::OString GetReport() const { return CoreObjects::OString(GetStringW(kReport)); }
};

}  // namespace nsScopeActionReportGenerator

// The enumerations every scope-action definition shares: data types of values, editor hints, the kind of
// scope object an action is meant for, and the member lists the definition classes pass around. Constants
// and declarations only.
#pragma once

#include <cstdint>
#include <vector>

// Stored as 32-bit numbers, so any value may come back from a file.
enum SAO_DATATYPE : std::int32_t {
  SDT_NONE = 0,
  SDT_BYTE = 1,
  SDT_INT32 = 2,
  SDT_INT64 = 3,
  SDT_UINT32 = 4,
  SDT_UINT64 = 5,
  SDT_FLOAT = 6,
  SDT_DOUBLE = 7,
  SDT_TEXT = 8,
  SDT_BOOLEAN = 9,
  SDT_DATETIME = 10,  // KESTIMESTAMP text, a point in time or an interval
  SDT_TIMESPAN = 11,  // KESTIMESTAMP text of an interval
  SDT_OBJECT = 12,    // a child object: the member keeps its class, not a value
};

// A hint for the editor, kept with the value and never read here.
enum SAO_DATASUBTYPE : std::int32_t {
  SDST_NONE = 0,
  SDST_CONTAINER_PATH = 1,
  SDST_AD_OU = 2,
  SDST_LOCAL_FILE = 3,
  SDST_LOCAL_DIRECTORY = 4,
  SDST_SOFTWARE_PACKAGE = 5,
  SDST_BATCH_PACKAGE = 6,
  SDST_TARGET_PATH = 7,
  SDST_MULTILINE_TEXT = 8,
};

enum SCOPE_TYPE : std::int32_t {
  ST_USERS = 0,
  ST_COMPUTERS = 1,
  ST_GROUPS = 2,
};

// Report formats of a run.
enum SAO_CONVERTYPE : std::int32_t {
  SCVT_NONE = 0,
  SCVT_HTML_DATASHEET = 1,
  SCVT_HTML_REPORT = 2,
  SCVT_TEXT = 3,
  SCVT_EXCEL = 4,
  SCVT_TEXT_BARE = 5,
};

// How a run treats the data of the previous one.
enum KSAS_DATAMODE : std::int32_t {
  KSAS_NORMAL = 0,
  KSAS_RERUN_MERGE = 1,   // a re-run merging its data into the previous run's
  KSAS_RERUN_FAILED = 2,  // a re-run on the nodes that failed
};

class SAO_MEMBER;
using SAO_MEMBER_LIST = std::vector<SAO_MEMBER>;

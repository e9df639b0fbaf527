// Windows constants and whole records of the network-management share, session, connection and file calls
// (the levels the system reads). Values are the documented Windows ones; texts are owned.
#pragma once

#include <string>

#include "platform/win32/types.h"

constexpr DWORD STYPE_DISKTREE = 0;
constexpr DWORD STYPE_PRINTQ = 1;
constexpr DWORD STYPE_DEVICE = 2;
constexpr DWORD STYPE_IPC = 3;
constexpr DWORD STYPE_MASK = 0x000000FF;
constexpr DWORD STYPE_TEMPORARY = 0x40000000;
constexpr DWORD STYPE_SPECIAL = 0x80000000;

constexpr DWORD SHI_USES_UNLIMITED = 0xFFFFFFFFu;

constexpr DWORD ACCESS_READ = 0x01;
constexpr DWORD ACCESS_WRITE = 0x02;
constexpr DWORD ACCESS_CREATE = 0x04;
constexpr DWORD PERM_FILE_READ = 0x01;
constexpr DWORD PERM_FILE_WRITE = 0x02;
constexpr DWORD PERM_FILE_CREATE = 0x04;

constexpr DWORD SESS_GUEST = 0x01;
constexpr DWORD SESS_NOENCRYPTION = 0x02;

// NetShareGetInfo level 2 (the password is never handed out).
struct SHARE_INFO_2 {
  std::u16string shi2_netname;
  DWORD shi2_type = STYPE_DISKTREE;
  std::u16string shi2_remark;
  DWORD shi2_permissions = 0;
  DWORD shi2_max_uses = SHI_USES_UNLIMITED;
  DWORD shi2_current_uses = 0;
  std::u16string shi2_path;
};

// NetSessionEnum level 502.
struct SESSION_INFO_502 {
  std::u16string sesi502_cname;
  std::u16string sesi502_username;
  DWORD sesi502_num_opens = 0;
  DWORD sesi502_time = 0;       // seconds connected
  DWORD sesi502_idle_time = 0;  // seconds idle
  DWORD sesi502_user_flags = 0;
  std::u16string sesi502_cltype_name;
  std::u16string sesi502_transport;
};

// NetConnectionEnum level 1.
struct CONNECTION_INFO_1 {
  DWORD coni1_id = 0;
  DWORD coni1_type = STYPE_DISKTREE;
  DWORD coni1_num_opens = 0;
  DWORD coni1_num_users = 0;
  DWORD coni1_time = 0;
  std::u16string coni1_username;
  std::u16string coni1_netname;  // the share, or the client computer when listed by share
};

// NetFileEnum level 3.
struct FILE_INFO_3 {
  DWORD fi3_id = 0;
  DWORD fi3_permissions = 0;
  DWORD fi3_num_locks = 0;
  std::u16string fi3_pathname;
  std::u16string fi3_username;
};

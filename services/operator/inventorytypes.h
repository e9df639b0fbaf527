// The inventory's type numbers the operator's queries store and read; the same number is the kind of
// the query's cache entry. Constants only.
#pragma once

#include <cstdint>

namespace Services::KCoS::Operator {

constexpr std::int32_t kLoggedInUsersType = 1;
constexpr std::int32_t kSoftwareProductsType = 2;
constexpr std::int32_t kSysEnvVariablesType = 3;
constexpr std::int32_t kUserEnvVariablesType = 4;
constexpr std::int32_t kAgentsType = 5;
constexpr std::int32_t kOperatingSystemType = 6;
constexpr std::int32_t kLoginEventsType = 7;
constexpr std::int32_t kRemoteControlEventsType = 8;
constexpr std::int32_t kServicesType = 9;
constexpr std::int32_t kDriversType = 10;
constexpr std::int32_t kCPUsType = 11;
constexpr std::int32_t kVideoType = 12;
constexpr std::int32_t kPrintersType = 13;
constexpr std::int32_t kUserPrintersType = 14;
constexpr std::int32_t kDrivesType = 15;
constexpr std::int32_t kDriveMapsType = 16;
constexpr std::int32_t kBusDevicesType = 17;
constexpr std::int32_t kPnPDevicesType = 18;
constexpr std::int32_t kSystemSlotsType = 19;
constexpr std::int32_t kBoardType = 20;
constexpr std::int32_t kNetworkConfigType = 21;
constexpr std::int32_t kNetworkAdaptersType = 22;
constexpr std::int32_t kConnectorsType = 23;
constexpr std::int32_t kSharesType = 24;
constexpr std::int32_t kSettingsType = 25;
constexpr std::int32_t kHistoryType = 26;
constexpr std::int32_t kMemoryType = 27;
constexpr std::int32_t kStartupProgramsType = 28;
constexpr std::int32_t kAutoLoginType = 29;

}  // namespace Services::KCoS::Operator

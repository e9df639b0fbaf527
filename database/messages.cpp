#include "database/messages.h"

#include <array>
#include <utility>

namespace KestravaDL {

namespace {

constexpr std::array<std::pair<int, const char16_t*>, 14> kTexts{{
    {0, u"Database operation is successful"},
    {1, u"The Kestrava database configuration setting is invalid..."},
    {3, u"Connection Failed."},
    {9, u"Database schema creation failed."},
    {10, u"Database Insert Operation has failed"},
    {11, u"Database Update Operation has failed"},
    {12, u"Database Delete Operation has failed"},
    {13, u"Database field is not found when query is executed"},
    {14, u"Unexpected data or format has been received"},
    {16, u"No information has been registered in the inventory at this time..."},
    {18, u"Service Database schema is matching"},
    {19, u"Higher Service version Database schema has been found"},
    {20, u"Lower Service version Database schema has been found"},
    {24, u"Database schema update failed."},
}};

}  // namespace

std::u16string FormatDatabaseRetcode(retcode rc) {
  for (const auto& [code, text] : kTexts)
    if (rc.GetCode() == code) return text;
  return u"A database operation failed.";
}

LibraryStartup::Step DatabaseMessagesStep() {
  return {"database messages", [] { SetRetcodeFormatter(RCK_DATABASE, &FormatDatabaseRetcode); },
          [] { SetRetcodeFormatter(RCK_DATABASE, nullptr); }};
}

}  // namespace KestravaDL

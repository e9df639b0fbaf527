#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "records/decimaltext.h"

using Services::KCoS::Operator::DecimalTextToInt;

namespace {

TEST(DecimalTextToInt, ParsesLikeStoi) {
  const struct {
    std::u16string text;
    std::int32_t value;
  } cases[] = {
      {u"42", 42},          {u"  \t-17abc", -17},      {u"+5", 5},       {u"007", 7},
      {u"2147483647", 2147483647}, {u"-2147483648", INT32_MIN}, {u"12\u4E003", 12}, {std::u16string(u"9\0 9", 4), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalTextToInt(c.text), c.value);
}

TEST(DecimalTextToInt, RejectsWhatStoiRejects) {
  for (const std::u16string text : {u"", u"abc", u"-", u"+ 1", u"\u0661", u"\u3000 1"}) {
    try {
      DecimalTextToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  for (const std::u16string text : {u"2147483648", u"-2147483649", u"99999999999999999999999"}) {
    try {
      DecimalTextToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
  }
}

}  // namespace

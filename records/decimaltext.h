// DecimalTextToInt: a wide decimal text as an int32, parsed as std::stoi parses the narrowed text:
// leading blanks, a sign, digits, anything after them ignored. Characters beyond ASCII narrow to no
// character and end the number.
#pragma once

#include <cstdint>
#include <string_view>

namespace Services::KCoS::Operator {

// Throws std::invalid_argument ("invalid stoi argument") when no digit leads the text and
// std::out_of_range ("stoi argument out of range") when the value does not fit 32 bits.
std::int32_t DecimalTextToInt(std::u16string_view text);

}  // namespace Services::KCoS::Operator

// Numbers as schema messages write them.
#pragma once
#include <string>

#include "decode/number_order.hpp"

namespace qf {

// The shortest decimal that reads back as the same double, never with an
// exponent and without a fraction when integral ("5", "2.5", "0.0001",
// "100000000000000000000"); "inf", "-inf", "NaN" and "-0" for the special
// values.
std::string format_schema_number(double value);

// The number as written for a message: an integer in full in its radix
// ("0x" and its digits for hex), a double as format_schema_number writes it;
// an integer of more than 400 digits (longer than any double's) shows its
// first 40 and its length.
std::string number_message_text(const NumberRef& n);

}  // namespace qf

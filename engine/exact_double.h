// The shortest text that reads back as the same double, laid out as
// Python's repr lays it out: the digits come from Zmij (shortest, and of the
// shortest the nearest to the double), the layout is ours.
//
//   fixed when the decimal point falls within 16 digits of the first one
//   and no more than 3 zeros follow the point before it:
//       1000000000000000.0   43.42   0.0001   -0.0
//   scientific otherwise, with a signed exponent of at least two digits:
//       1e+16   1.7976931348623157e+308   1e-05   5e-324
#pragma once

#include <cstddef>

namespace exact {

// The longest text: a sign, 17 digits, a point, 'e', a sign and 3 digits.
inline constexpr std::size_t exactDoubleLength = 24;
// What writeExactDouble may store: its digits are stored a word at a time,
// so some bytes past the text are scratch. The caller reserves this much.
inline constexpr std::size_t exactDoubleRoom = 32;

// Writes the text of `number`, which must be finite, at `out` and returns
// the end of it: at most exactDoubleLength bytes, with up to exactDoubleRoom
// bytes stored. -0.0 keeps its sign.
char* writeExactDouble(char* out, double number);

}  // namespace exact

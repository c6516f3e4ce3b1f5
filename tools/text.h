// text.h - how names and messages are written out: JSON strings for every
// byte string, and one-line text with control characters escaped.
#pragma once

#include <string>

namespace pnmhost {

// s as a JSON string, quotes included. Valid UTF-8 is kept as it is (the
// characters JSON requires escaped are escaped); each byte that is not part
// of valid UTF-8 is written as the lone surrogate \udcXX, XX being the byte,
// as Python's "surrogateescape" does, so that the bytes can be recovered.
std::string JsonString(const std::string &s);

// s for a line of text on a terminal or in a log: a backslash is doubled,
// line feed, carriage return and tab become \n, \r, \t, other control
// characters (C0, DEL and C1) and bytes that are not valid UTF-8 become
// \xHH (C1 as \u0080 to \u009f). The result has no line break.
std::string Printable(const std::string &s);

} // namespace pnmhost

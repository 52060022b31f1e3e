#pragma once
// Text from outside (a stream's messages, a service's error texts, the file names they carry) as
// it can go into a line printed on a terminal, a log or a file's record: a newline in it cannot
// start a line that looks like one of the program's own, and an escape sequence cannot act on the
// terminal.
//
//   printable("/run.h5\nseries 7 complete\x1b[2J")  ->  /run.h5\nseries 7 complete\x1b[2J
//                                                      (one line, the backslashes literal)

#include <string>
#include <string_view>

namespace base {

// `text` with its control characters shown as escapes, and everything else as it is (printable
// ASCII and valid UTF-8, quotes too):
//   \n \r \t          newline, carriage return, tab
//   \\                a backslash, so that every other escape means what it says
//   \xNN              another byte below 0x20, DEL (0x7f), and each byte that is not valid UTF-8
//   \uNNNN            a C1 control (U+0080 to U+009F), and the characters that break or reorder
//                     a line: U+2028, U+2029 and the bidirectional controls (U+061C, U+200E,
//                     U+200F, U+202A to U+202E, U+2066 to U+2069)
// "\x85" thus names a stray byte 0x85, "\u0085" the character U+0085.
std::string printable(std::string_view text);

// Whether `text` is valid UTF-8 without any character that printable() shows as an escape; a
// backslash, which printable() doubles but which stands for itself, does not count.
bool isPlainText(std::string_view text);

}  // namespace base

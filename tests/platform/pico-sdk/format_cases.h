// Every printf format the firmware uses, with the values at their edges, and
// a few flag and width combinations around them: printed once by the host's
// C library and once by the board's formatter, the two texts must agree.
#pragma once

using FormatPrinter = int (*)(const char* fmt, ...);

void print_format_cases(FormatPrinter print);

// printf-style formatting for the board's stdio, independent of the C
// library: the same text as a C99 printf for the conversions
// d i u o x X c s p % f F with the flags - + space # 0, width and precision
// (numbers or *), and the length modifiers hh h l ll j z t. %f is exact
// (correctly rounded, ties to even, as glibc prints it). Precision beyond 64
// digits after the point is filled with zeros. Other conversions are copied
// to the output as written.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace pico_format {

using Sink = void (*)(char c, void* ctx);

// Writes the formatted text to `sink`; returns the number of characters.
int vformat(Sink sink, void* ctx, const char* fmt, va_list ap);

// Into `buf` of `size` bytes, always terminated when size > 0; returns the
// full length, as vsnprintf does.
int vformat_buffer(char* buf, size_t size, const char* fmt, va_list ap);

}  // namespace pico_format

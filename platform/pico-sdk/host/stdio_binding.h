// The board's stdio and heap figures as the host build gives them to the
// firmware (firmware_host.h binds printf and the rest to them); defined in
// stdio.cpp and heap.cpp.
#pragma once

#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int pico_stdio_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int pico_stdio_vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
int pico_stdio_puts(const char* s);
int pico_stdio_putchar(int c);
int pico_stdio_fflush(FILE* f);
struct mallinfo pico_heap_mallinfo(void);

#ifdef __cplusplus
}
#endif

// Included ahead of every firmware source in host builds: binds the C
// library's console output to the board's stdio (UART0 of the virtual board),
// as the board SDK's stdio driver does on the board, and the allocator
// statistics to the board's heap figures. The firmware's source is unchanged.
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

#define printf pico_stdio_printf
#define vprintf pico_stdio_vprintf
#define puts pico_stdio_puts
#define putchar pico_stdio_putchar
#define fflush pico_stdio_fflush
#define mallinfo() pico_heap_mallinfo()

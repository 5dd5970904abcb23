// Included ahead of every firmware source in host builds: binds the C
// library's console output to the board's stdio (UART0 of the virtual board),
// as the board SDK's stdio driver does on the board, and the allocator
// statistics to the board's heap figures. The firmware's source is unchanged.
#pragma once

#include "stdio_binding.h"

#define printf pico_stdio_printf
#define vprintf pico_stdio_vprintf
#define puts pico_stdio_puts
#define putchar pico_stdio_putchar
#define fflush pico_stdio_fflush
#define mallinfo() pico_heap_mallinfo()

#ifdef __cplusplus
// The firmware's main() as the host build names it (src/CMakeLists.txt), so
// that the simulator and the tests keep their own.
int zarvik_firmware_main();
#endif

#include "format_cases.h"

#include <math.h>
#include <stdint.h>

void print_format_cases(FormatPrinter p) {
  // %d, %u, %lu (values that fit a 32-bit long, as on the board)
  const int ints[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1};
  for (int v : ints) p("[%d] [%5d] [%-5d] [%05d] [%+d] [% d] [%.3d] [%8.3d]\n", v, v, v, v, v, v, v, v);
  const unsigned uns[] = {0u, 7u, 300u, 4294967295u};
  for (unsigned v : uns) p("[%u] [%x] [%X] [%#x] [%o] [%#o] [%6u]\n", v, v, v, v, v, v, v);
  p("[%lu] [%lu] [%lu]\n", 0ul, 123456ul, 4294967295ul);

  // %02X, %04X, %08X
  const unsigned hex[] = {0x0u, 0x5u, 0xABu, 0x1FFu, 0xBEEFu, 0x12345u, 0xDEADBEEFu};
  for (unsigned v : hex) p("[%02X] [%04X] [%08X]\n", v, v, v);

  // %016llX, %08lld
  const unsigned long long eui[] = {0x0ull, 0x1ull, 0x0011223344556677ull, 0x70B3D57ED0000001ull,
                                    0xFFFFFFFFFFFFFFFFull};
  for (unsigned long long v : eui) p("[%016llX] [%llx] [%llu]\n", v, v, v);
  const long long stamps[] = {0ll, 1ll, 1234ll, -1234ll, 99999999ll, 100000000ll, -99999999ll, 123456789012ll,
                              9223372036854775807ll, -9223372036854775807ll - 1};
  for (long long v : stamps) p("[%08lld] [%lld] [%-12lld]\n", v, v, v);

  // %c, %s
  p("[%c] [%c] [%3c] [%-3c]\n", 'A', 'z', 'x', 'y');
  p("[%s] [%s] [%8s] [%-8s] [%.3s]\n", "", "text", "right", "left", "truncated");

  // %f: the climate readings (floats widened to double), their extremes,
  // rounding at the sixth digit, and the values a failed sensor gives.
  const float readings[] = {0.0f, 21.5f, 23.456789f, -40.0f, 85.0f, 99.99999f, 65.4321f, 0.1f, -0.1f, 1e-7f};
  for (float v : readings) p("[%f] [%.1f] [%8.2f] [%-9.3f] [%+f] [%.0f]\n", static_cast<double>(v),
                             static_cast<double>(v), static_cast<double>(v), static_cast<double>(v),
                             static_cast<double>(v), static_cast<double>(v));
  const double doubles[] = {0.5, 1.5, 2.5, 0.0000005, 0.0000015, 999999.9999995, 1e15, 123456789.125,
                            -0.0, 5e-324, 1.7976931348623157e308};
  for (double v : doubles) p("[%f] [%.0f] [%.3f]\n", v, v, v);
  p("[%f] [%f] [%f] [%5.1f] [%F]\n", static_cast<double>(NAN), static_cast<double>(INFINITY),
    -static_cast<double>(INFINITY), static_cast<double>(NAN), static_cast<double>(INFINITY));
  p("[%%] [100%%]\n");
}

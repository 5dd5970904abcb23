// The format cases as the host's C library prints them.
#include <stdio.h>

#include "format_cases.h"

int main() {
  print_format_cases(printf);
  return 0;
}

#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef unsigned int uint;

// Microseconds since boot.
typedef uint64_t absolute_time_t;

// Board SDK stand-in: base definitions for the RP2040 board.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "pico/error.h"
#include "pico/types.h"

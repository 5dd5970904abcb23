#include "wake.h"

eeprom_data data;

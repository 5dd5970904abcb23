#include "wake.h"

#include "nvstore.h"

// The store and the wake's working copy of its data block live until the
// power goes.
NVStore eeprom;
eeprom_data data;

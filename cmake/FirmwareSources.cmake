# The firmware's sources and the radio library's, listed once for the host
# build and the board builds, and the flags of the board builds.
file(GLOB_RECURSE ZARVIK_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
file(GLOB ZARVIK_RADIOLIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/radiolib/src/*.cpp)

# -g: the ELF carries debug information for a debugger (it changes no code;
# the flash image, .bin and .uf2, has none).
set(ZARVIK_BOARD_FLAGS -mcpu=cortex-m0plus -mthumb -Os -g -ffunction-sections -fdata-sections
    -fstack-usage -fcallgraph-info=su)
set(ZARVIK_BOARD_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

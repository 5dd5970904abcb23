# The host build also builds the RP2040 image (the firmware-rp2040 build, in
# build/rp2040), so that the tests and the tools find it beside the host's
# programs. Without the cross compiler the image is left out, with a note.
find_program(ZARVIK_ARM_CXX arm-none-eabi-g++)
find_program(ZARVIK_NODE node)
set(ZARVIK_RP2040_DIR ${CMAKE_BINARY_DIR}/rp2040)
set(ZARVIK_HARNESS ${PROJECT_SOURCE_DIR}/sim/rp2040/harness.mjs)

if(NOT ZARVIK_ARM_CXX)
  message(STATUS "RP2040 image: not built (no arm-none-eabi-g++; scripts/install-deps installs it)")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(zarvik_rp2040_image
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${ZARVIK_RP2040_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DCMAKE_BUILD_TYPE=MinSizeRel -DZARVIK_FIRMWARE_RP2040=ON
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ZARVIK_RP2040_DIR}/zarvik.elf ${ZARVIK_RP2040_DIR}/zarvik-selftest.elf)

# Tests that run images on the emulator need node and the harness's modules
# (scripts/install-deps installs both).
if(ZARVIK_NODE AND EXISTS ${PROJECT_SOURCE_DIR}/sim/rp2040/node_modules/rp2040js)
  set(ZARVIK_RP2040_EMULATOR ON)
else()
  message(STATUS "RP2040 emulator tests: left out (no node or no sim/rp2040/node_modules; run scripts/install-deps)")
endif()

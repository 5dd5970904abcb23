# The firmware as an RP2040 image: the firmware's objects (with their own
# size check, as in the compile check), the radio library, our bare-metal
# SDK, newlib-nano's C library, the boot block; zarvik.elf, .bin, .uf2 and
# .map, with the image's size against its budget.
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareArm.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_subdirectory(${PROJECT_SOURCE_DIR}/platform/pico-sdk/rp2040 ${CMAKE_BINARY_DIR}/sdk)

# The handlers installed at run time: the SDK's GPIO and sleep-timer
# interrupts, the firmware's UART receivers.
zarvik_rp2040_image(zarvik LIBS zarvik_firmware
  STACK_BOUND isr_bank0 zarvik_isr_timer3 uart0_irq_routine uart1_irq_routine)

# The stack's high-water mark of a first boot, when the emulator is there.
find_program(ZARVIK_NODE node)
set(harness ${PROJECT_SOURCE_DIR}/sim/rp2040/harness.mjs)
if(ZARVIK_NODE AND EXISTS ${PROJECT_SOURCE_DIR}/sim/rp2040/node_modules/rp2040js)
  add_custom_command(TARGET zarvik POST_BUILD
    COMMAND ${ZARVIK_NODE} ${PROJECT_SOURCE_DIR}/platform/pico-sdk/rp2040/tools/stack_peak.mjs ${harness}
            $<TARGET_FILE:zarvik>
    VERBATIM)
else()
  message(STATUS "RP2040 image: no stack figure (no node or sim/rp2040/node_modules; run scripts/install-deps)")
endif()

# Self-test image: the SDK's drivers, the formatter and the crypto on the chip.
zarvik_rp2040_image(zarvik-selftest
  SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/pico-sdk/rp2040/selftest.cpp
          ${PROJECT_SOURCE_DIR}/tests/platform/pico-sdk/format_cases.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/tests/platform ${PROJECT_SOURCE_DIR}/tests/platform/pico-sdk
  LIBS zarvik_firmware
  NO_BUDGET)

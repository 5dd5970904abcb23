# Board compile check: the firmware and the radio library stand-in, compiled
# for the Cortex-M0+ into static libraries whose sizes are printed against
# the firmware's own budget.
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareSources.cmake)

add_library(radiolib_board STATIC ${ZARVIK_RADIOLIB_SOURCES})
target_compile_options(radiolib_board PRIVATE ${ZARVIK_BOARD_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${ZARVIK_BOARD_CXX_FLAGS}>)
target_include_directories(radiolib_board PUBLIC ${PROJECT_SOURCE_DIR}/platform/radiolib/include
  ${PROJECT_SOURCE_DIR}/contract/include)

add_library(zarvik_firmware STATIC ${ZARVIK_FIRMWARE_SOURCES})
target_compile_options(zarvik_firmware PRIVATE ${ZARVIK_BOARD_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${ZARVIK_BOARD_CXX_FLAGS}>)
target_include_directories(zarvik_firmware PUBLIC
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/platform/pico-sdk/include)
target_link_libraries(zarvik_firmware PUBLIC radiolib_board)

add_custom_command(TARGET zarvik_firmware POST_BUILD
  COMMAND ${CMAKE_COMMAND} "-DLIBS=$<TARGET_FILE:zarvik_firmware>;$<TARGET_FILE:radiolib_board>"
          -DSIZE=${CMAKE_SIZE} -P ${PROJECT_SOURCE_DIR}/cmake/FirmwareSize.cmake
  VERBATIM)
add_dependencies(zarvik_firmware radiolib_board)

# Helpers shared by the project's CMakeLists.

# zarvik_test(NAME SOURCES... LIBS ... [LABEL label]): one GoogleTest
# executable; every test case runs in its own process, so firmware globals
# start fresh in each. A label lets ctest leave the cases out (-LE label).
function(zarvik_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_LABEL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS ${T_LABEL})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Firmware sources are built for the host with the board's stdio bound to the
# virtual UART0 (see platform/pico-sdk/host/firmware_host.h).
function(zarvik_firmware_target target)
  target_compile_options(${target} PRIVATE
    -include ${PROJECT_SOURCE_DIR}/platform/pico-sdk/host/firmware_host.h
    -fno-exceptions -fno-rtti)
endfunction()

# Helpers shared by the project's CMakeLists.

# zarvik_test(NAME SOURCES... LIBS ... [LABEL label] [SHUFFLED]): one
# GoogleTest executable; every test case runs in its own process. A label
# lets ctest leave the cases out (-LE label). SHUFFLED adds NAME.shuffled:
# every case once more in one process, in an order drawn at random (the seed
# is printed: --gtest_random_seed=N repeats it), so that a case depending on
# what another left behind fails.
function(zarvik_test name)
  cmake_parse_arguments(T "SHUFFLED" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_LABEL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS ${T_LABEL})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(T_SHUFFLED)
    add_test(NAME ${name}.shuffled COMMAND ${name} --gtest_shuffle --gtest_random_seed=0)
    set_tests_properties(${name}.shuffled PROPERTIES TIMEOUT 900)
  endif()
endfunction()

# Firmware sources are built for the host with the board's stdio bound to the
# virtual UART0 (see platform/pico-sdk/host/firmware_host.h).
function(zarvik_firmware_target target)
  target_compile_options(${target} PRIVATE
    -include ${PROJECT_SOURCE_DIR}/platform/pico-sdk/host/firmware_host.h
    -fno-exceptions -fno-rtti)
endfunction()

# Board compile check: the firmware and the radio library stand-in, compiled
# for the Cortex-M0+ into one static library whose sizes are printed. There
# is no board SDK to link against, so nothing is linked.
set(FW_FLAGS -mcpu=cortex-m0plus -mthumb -Os -ffunction-sections -fdata-sections)
set(FW_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

file(GLOB_RECURSE FW_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp
  ${PROJECT_SOURCE_DIR}/platform/radiolib/src/*.cpp)

add_library(zarvik_firmware STATIC ${FW_SOURCES})
target_compile_options(zarvik_firmware PRIVATE ${FW_FLAGS} $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>)
target_include_directories(zarvik_firmware PRIVATE
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/platform/pico-sdk/include
  ${PROJECT_SOURCE_DIR}/platform/radiolib/include)

add_custom_command(TARGET zarvik_firmware POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:zarvik_firmware> -DSIZE=arm-none-eabi-size
          -P ${PROJECT_SOURCE_DIR}/cmake/FirmwareSize.cmake
  VERBATIM)

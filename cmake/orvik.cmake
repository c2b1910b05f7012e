# Build helpers shared by every component. One source tree is configured three
# ways (see CMakePresets.json):
#   ORVIK_TARGET=image  freestanding A32 code for the boot image
#   ORVIK_TARGET=host   host unit tests, fuzzers and tools (clang, ASan/UBSan)
#   ORVIK_TARGET=arm    the same unit tests as bare-metal ARM programs in QEMU
#
# Components call:
#   orvik_add_library(NAME SOURCES ... [DEPS ...])
#   orvik_add_unit_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s] [ARGS ...])
#   orvik_add_fuzzer(NAME SOURCES ... [DEPS ...] [SECONDS s])     (host only)
include_guard(GLOBAL)

set(ORVIK_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(ORVIK_ROOT ${ORVIK_ROOT} ABSOLUTE)

# Flags for code that goes into the image: A32 only, no unaligned accesses
# (memory is strongly ordered while the MMU is off), no run-time support,
# position-independent with every symbol hidden so that data is reached
# relative to the program counter and never through a GOT.
set(ORVIK_IMAGE_FLAGS
  -march=armv7-a -marm -mfloat-abi=soft -mno-unaligned-access -mabi=aapcs
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fpie -fvisibility=hidden -ffunction-sections -fdata-sections
  -fno-common -fno-tree-loop-distribute-patterns -fno-delete-null-pointer-checks
  -Os -g)
set(ORVIK_IMAGE_CXX_FLAGS -std=gnu++20 -fno-use-cxa-atexit -fno-sized-deallocation)

# Link-time optimisation for the libraries of a directory that sets
# ORVIK_LINK_TIME_OPTIMISED (the UEFI front-end): its operations are each
# called once from the boot flow, and compiled as one program they are
# inlined into their caller and lose their call and argument set-up (about
# 1.5 KiB of the image). The image link (image/wrap.py) generates their
# code; each function keeps the target and optimisation options it was
# compiled with. The objects stay fat (they hold ordinary code as well), so
# that binutils read and link them without the compiler's plugin. Code whose
# object files the build checks one by one (the start-up path's C++ code,
# the runtime, the halt, the device-tree library and the XZ decoder) keeps
# being compiled one file at a time: what those checks prove of an object
# is then what runs in the image.
set(ORVIK_IMAGE_LTO_FLAGS -flto -ffat-lto-objects)

# Flags for the bare-metal ARM unit tests (newlib with semihosting).
set(ORVIK_ARM_TEST_FLAGS
  -march=armv7-a -marm -mfloat-abi=soft -mno-unaligned-access -O2
  -ffunction-sections -fdata-sections -Wno-psabi)
set(ORVIK_ARM_TEST_DEFS
  GTEST_HAS_PTHREAD=0 GTEST_HAS_STREAM_REDIRECTION=0 GTEST_HAS_POSIX_RE=0
  PATH_MAX=256 _POSIX_C_SOURCE=200809L)
set(ORVIK_ARM_TEST_LINK
  --specs=rdimon.specs -Wl,-Ttext-segment=0x60000000 -Wl,--gc-sections)

set(ORVIK_HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)

set(ORVIK_WARNINGS -Wall -Wextra -Wno-unused-parameter)

function(_orvik_apply_flags target)
  target_compile_options(${target} PRIVATE ${ORVIK_WARNINGS})
  target_include_directories(${target} PUBLIC ${ORVIK_ROOT})
  if(ORVIK_TARGET STREQUAL "image")
    target_compile_options(${target} PRIVATE ${ORVIK_IMAGE_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${ORVIK_IMAGE_CXX_FLAGS}>
      -include ${ORVIK_ROOT}/lib/runtime/image_visibility.h)
    target_compile_definitions(${target} PUBLIC ORVIK_IMAGE=1)
  elseif(ORVIK_TARGET STREQUAL "arm")
    target_compile_options(${target} PRIVATE ${ORVIK_ARM_TEST_FLAGS})
    target_compile_definitions(${target} PUBLIC ${ORVIK_ARM_TEST_DEFS} ORVIK_TEST_BUILD=1 ORVIK_ARM_TEST=1)
  else()
    target_compile_options(${target} PRIVATE ${ORVIK_HOST_SANITIZE} -g)
    target_link_options(${target} PUBLIC ${ORVIK_HOST_SANITIZE})
    target_compile_definitions(${target} PUBLIC ORVIK_TEST_BUILD=1 ORVIK_HOST_TEST=1)
  endif()
endfunction()

function(orvik_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _orvik_apply_flags(${name})
  if(ORVIK_TARGET STREQUAL "image")
    # Every library of the image build is offered to the image link, which
    # takes from it only what is referenced.
    set_property(GLOBAL APPEND PROPERTY ORVIK_IMAGE_LIBRARIES ${name})
    if(ORVIK_LINK_TIME_OPTIMISED)
      target_compile_options(${name} PRIVATE ${ORVIK_IMAGE_LTO_FLAGS})
    endif()
  endif()
  if(ORVIK_TARGET STREQUAL "host")
    # Coverage instrumentation so that fuzzers linking this library are guided.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# A GoogleTest program, built for the host and for bare-metal ARM. On ARM it
# runs in qemu-system-arm through tests/support/run-arm-test.sh.
function(orvik_add_unit_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  if(ORVIK_TARGET STREQUAL "image")
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  _orvik_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} orvik_test_support gtest gmock)
  if(ORVIK_TARGET STREQUAL "arm")
    target_link_options(${name} PRIVATE ${ORVIK_ARM_TEST_LINK})
    add_test(NAME arm.${name}
      COMMAND ${ORVIK_ROOT}/tests/support/run-arm-test.sh ${A_TIMEOUT} $<TARGET_FILE:${name}> ${A_ARGS})
  else()
    add_test(NAME host.${name} COMMAND ${name} ${A_ARGS})
  endif()
  set_tests_properties(${ORVIK_TARGET}.${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# A libFuzzer target (host only). CTest runs it for a bounded time; run it by
# hand for longer: build/host/<name> -max_total_time=600
function(orvik_add_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVIK_TARGET STREQUAL "host")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  _orvik_apply_flags(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_test(NAME host.fuzz.${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
  set_tests_properties(host.fuzz.${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# Boot tests of a script with a case table (image preset): one CTest test
# PREFIX.<case> per name that `SCRIPT --list` prints, run as
# `SCRIPT ARGS... <case>`, so that the cases run in parallel.
function(orvik_add_boot_cases prefix script)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} --list
    OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cases "${cases}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  foreach(case ${cases})
    add_test(NAME ${prefix}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${ARGN} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES TIMEOUT 120 LABELS boot)
  endforeach()
endfunction()

# Fuzzing. With VANDRY_FUZZ the core libraries are compiled with clang's coverage instrumentation
# and ASan+UBSan, and each target under fuzz/ links libFuzzer's own main. Without it the same
# targets link a plain replay driver that runs their seed corpus as ordinary CTest tests.
if(NOT VANDRY_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VANDRY_FUZZ needs clang: configure a separate build with CC=clang CXX=clang++")
endif()
if(VANDRY_SANITIZE OR VANDRY_TSAN)
  message(FATAL_ERROR "VANDRY_FUZZ brings its own sanitizers; leave VANDRY_SANITIZE and VANDRY_TSAN off")
endif()
# clang 14 cannot emit UBSan's function-type prologue next to coverage counters in coroutine
# frames ("Cannot represent a difference across sections"), so that one check stays off.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# Our warnings stay on, but clang's own set differs from GCC's: report, do not fail.
list(REMOVE_ITEM VANDRY_WARNINGS -Werror -Wno-mismatched-new-delete)

# vandry_module(NAME [DEPS ...]) builds src/NAME into a static library named vandry_NAME from every
# source in the folder, plus the platform-specific files under posix/ or win32/ when present.
function(vandry_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(WIN32)
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/win32/*.cpp)
  else()
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/posix/*.cpp)
  endif()
  add_library(vandry_${name} STATIC ${srcs} ${os_srcs})
  target_include_directories(vandry_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vandry_${name} PRIVATE ${VANDRY_WARNINGS})
  target_link_libraries(vandry_${name} PUBLIC ${M_DEPS})
endfunction()

# vandry_test(NAME [WINDOWS] SOURCES... [LIBS ...] [LABELS ...]) adds one GoogleTest executable and registers
# its cases with CTest. The fake-tool helper and the artefacts folder reach the tests through
# tests/support (compiled-in paths, overridable by VANDRY_TEST_HELPER and VANDRY_TEST_ARTIFACTS).
function(vandry_test name)
  cmake_parse_arguments(T "WINDOWS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VANDRY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vandry_testing vandry_leftovers GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(VANDRY_TSAN)
    # ThreadSanitizer runs code several times slower; the limits are there for hangs.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  # Every QEMU a test starts, by hand or through the program, runs under TCG: the results must not
  # change with the host's /dev/kvm (a nested one here cannot boot firmware).
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT VANDRY_ACCEL=tcg)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_WINDOWS)
    # Tests that put windows on the shared display take turns, so no window covers another's
    # screenshot.
    list(APPEND props RESOURCE_LOCK display)
  endif()
  add_dependencies(${name} vandry_test_helper)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

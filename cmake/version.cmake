# Writes the program's version text into OUT (a C++ source) on every build, touching the file only
# when the text changes: "Vandry VERSION", with " (git SHORT-COMMIT)" when SOURCE is a git checkout.
#   cmake -DSOURCE=... -DOUT=... -DVERSION=... -P version.cmake
set(text "Vandry ${VERSION}")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    string(APPEND text " (git ${commit})")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "// Generated at build time by cmake/version.cmake.
#include \"app/command_line.hpp\"

std::string_view app::version_text() { return \"${text}\"; }
")

# The Windows build compiles the heavy headers once: with mingw-w64 every file that reaches Asio
# also parses <windows.h>, which makes each such file several seconds slower than on Linux.
option(VANDRY_WIN_PCH "Precompile the common heavy headers in the Windows build" ON)
function(vandry_windows_pch first)
  if(NOT VANDRY_WIN_PCH)
    return()
  endif()
  target_precompile_headers(${first} PRIVATE
    <boost/asio/awaitable.hpp> <nlohmann/json.hpp>
    <filesystem> <string> <string_view> <vector> <optional> <mutex> <chrono> <functional> <memory>)
  foreach(t ${ARGN})
    target_precompile_headers(${t} REUSE_FROM ${first})
  endforeach()
endfunction()

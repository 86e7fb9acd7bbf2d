# The header-only dependencies of the Windows build. Only the boost and nlohmann folders of the
# build machine are exposed (through links in the build tree), so no Linux system header can be
# found by the cross compiler through them.
set(dep_dir ${PROJECT_BINARY_DIR}/header-deps)
file(MAKE_DIRECTORY ${dep_dir})
foreach(lib boost nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing; run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${dep_dir}/${lib} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${dep_dir})
# Asio's sockets and its I/O completion port need Winsock and mswsock.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${dep_dir})

find_package(Threads REQUIRED)

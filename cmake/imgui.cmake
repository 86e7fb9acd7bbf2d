# Dear ImGui, compiled into the program from the Debian source tree that scripts/setup unpacks.
# 32-bit ImWchar and FreeType let it draw the interface's symbols above U+FFFF.
if(NOT EXISTS ${VANDRY_IMGUI_DIR}/imgui.cpp)
  message(FATAL_ERROR "Dear ImGui source not found at ${VANDRY_IMGUI_DIR}; run scripts/setup")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
find_package(Freetype REQUIRED)
find_package(OpenGL REQUIRED)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

set(d ${VANDRY_IMGUI_DIR})
add_library(vandry_imgui STATIC
  ${d}/imgui.cpp ${d}/imgui_draw.cpp ${d}/imgui_tables.cpp ${d}/imgui_widgets.cpp
  ${d}/misc/freetype/imgui_freetype.cpp
  ${d}/backends/imgui_impl_glfw.cpp ${d}/backends/imgui_impl_opengl3.cpp)
target_include_directories(vandry_imgui SYSTEM PUBLIC ${d} ${d}/backends ${d}/misc/freetype)
target_compile_definitions(vandry_imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE
  IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_link_libraries(vandry_imgui PUBLIC PkgConfig::GLFW3 Freetype::Freetype OpenGL::GL
  PkgConfig::FONTCONFIG ${CMAKE_DL_LIBS})

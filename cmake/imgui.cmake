# Dear ImGui, compiled into the program from the Debian source tree that scripts/setup unpacks.
# 32-bit ImWchar lets it draw the interface's symbols above U+FFFF; on Linux FreeType rasterises.
if(NOT EXISTS ${VANDRY_IMGUI_DIR}/imgui.cpp)
  message(FATAL_ERROR "Dear ImGui source not found at ${VANDRY_IMGUI_DIR}; run scripts/setup")
endif()
set(d ${VANDRY_IMGUI_DIR})

if(WIN32)
  # GLFW from Debian's own source package (scripts/test-windows unpacks it), so the window code is
  # the same on both systems. ImGui's stb_truetype rasteriser stands in for FreeType.
  set(VANDRY_GLFW_DIR "${CMAKE_SOURCE_DIR}/third_party/glfw" CACHE PATH "GLFW source tree (Windows build)")
  if(NOT EXISTS ${VANDRY_GLFW_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GLFW source not found at ${VANDRY_GLFW_DIR}; run scripts/test-windows")
  endif()
  foreach(opt GLFW_BUILD_DOCS GLFW_BUILD_TESTS GLFW_BUILD_EXAMPLES GLFW_INSTALL)
    set(${opt} OFF CACHE BOOL "" FORCE)
  endforeach()
  add_subdirectory(${VANDRY_GLFW_DIR} ${PROJECT_BINARY_DIR}/glfw EXCLUDE_FROM_ALL SYSTEM)
  add_library(vandry_imgui STATIC
    ${d}/imgui.cpp ${d}/imgui_draw.cpp ${d}/imgui_tables.cpp ${d}/imgui_widgets.cpp
    ${d}/backends/imgui_impl_glfw.cpp ${d}/backends/imgui_impl_opengl3.cpp)
  # misc/freetype only for its header: the builder flags it names are ignored by stb_truetype.
  target_include_directories(vandry_imgui SYSTEM PUBLIC ${d} ${d}/backends ${d}/misc/freetype)
  target_compile_definitions(vandry_imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
  target_link_libraries(vandry_imgui PUBLIC glfw opengl32 gdi32 imm32 dwmapi)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
find_package(Freetype REQUIRED)
# libGL, which the window library loads for GLX anyway; the newer split libOpenGL would be
# mapped besides it.
set(OpenGL_GL_PREFERENCE LEGACY)
find_package(OpenGL REQUIRED)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

add_library(vandry_imgui STATIC
  ${d}/imgui.cpp ${d}/imgui_draw.cpp ${d}/imgui_tables.cpp ${d}/imgui_widgets.cpp
  ${d}/misc/freetype/imgui_freetype.cpp
  ${d}/backends/imgui_impl_glfw.cpp ${d}/backends/imgui_impl_opengl3.cpp)
target_include_directories(vandry_imgui SYSTEM PUBLIC ${d} ${d}/backends ${d}/misc/freetype)
target_compile_definitions(vandry_imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE
  IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
# fontconfig is loaded at run time, only while the fonts are looked up: its header alone here.
target_include_directories(vandry_imgui SYSTEM PUBLIC ${FONTCONFIG_INCLUDE_DIRS})
# FreeType too: the theme loads it while it builds the font atlas (theme/posix/freetype_on_demand.cpp).
target_include_directories(vandry_imgui SYSTEM PUBLIC ${FREETYPE_INCLUDE_DIRS})
target_link_libraries(vandry_imgui PUBLIC PkgConfig::GLFW3 OpenGL::GL ${CMAKE_DL_LIBS})

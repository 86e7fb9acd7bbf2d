# What `cmake --install` puts where on Linux, and the Debian package CPack builds from it
# (scripts/package); on Windows, the program's icon. The desktop entry, the icon and the AppStream
# metadata share one id, io.github.vandry.Vandry, so desktops tie the running window to the menu
# entry.

# The version for scripts/package, which names the packages after it.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/version CONTENT "${PROJECT_VERSION}\n")
set(app_id io.github.vandry.Vandry)
set(pkg ${PROJECT_SOURCE_DIR}/packaging/linux)
set(gen ${PROJECT_BINARY_DIR}/packaging)

# The icon's PNG sizes, rendered from the SVG by rsvg-convert (Debian librsvg2-bin, scripts/setup).
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(VANDRY_ICON_SIZES 16 24 32 48 64 128 256)
set(pngs)
foreach(size ${VANDRY_ICON_SIZES})
  set(png ${gen}/icons/${size}x${size}/${app_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${pkg}/${app_id}.svg
    DEPENDS ${pkg}/${app_id}.svg VERBATIM)
  list(APPEND pngs ${png})
endforeach()

if(WIN32)
  # The same icon in vandry.exe, under the resource name the window library gives its windows, so
  # Explorer, the Start menu, the taskbar and the installer all show it. The installer itself is
  # made with NSIS from this build (packaging/windows).
  enable_language(RC)
  set(ico ${gen}/vandry.ico)
  list(FILTER pngs EXCLUDE REGEX "/128x128/")
  find_program(PYTHON3 python3 REQUIRED)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/windows/make_ico.py ${ico} ${pngs}
    DEPENDS ${pngs} ${PROJECT_SOURCE_DIR}/packaging/windows/make_ico.py VERBATIM)
  add_custom_target(vandry_icons ALL DEPENDS ${ico})
  file(CONFIGURE OUTPUT ${gen}/vandry.rc CONTENT "GLFW_ICON ICON \"${ico}\"\n")
  target_sources(vandry PRIVATE ${gen}/vandry.rc)
  add_dependencies(vandry vandry_icons)
  return()
endif()

include(GNUInstallDirs)
add_custom_target(vandry_icons ALL DEPENDS ${pngs})
foreach(size ${VANDRY_ICON_SIZES})
  install(FILES ${gen}/icons/${size}x${size}/${app_id}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

install(TARGETS vandry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops the compilers' names, as Debian's own strip does.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vandry\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
# Symbols resolved at start, so the relocation tables can be read-only for the whole run.
target_link_options(vandry PRIVATE -Wl,-z,now)
install(FILES ${pkg}/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg}/${app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg}/${app_id}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page and the changelog, compressed as Debian wants them (gzip -9n: no name, no time).
configure_file(${pkg}/vandry.1.in ${gen}/vandry.1 @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${gen}/vandry.1.gz ${gen}/changelog.gz
  COMMAND ${GZIP} -9nf -k ${gen}/vandry.1
  COMMAND ${GZIP} -9n -c ${pkg}/changelog > ${gen}/changelog.gz
  DEPENDS ${gen}/vandry.1 ${pkg}/changelog VERBATIM)
add_custom_target(vandry_docs ALL DEPENDS ${gen}/vandry.1.gz ${gen}/changelog.gz)
install(FILES ${gen}/vandry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/copyright ${gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: the libraries the program links found by dpkg-shlibdeps, plus those it loads
# itself (dlopen, which dpkg-shlibdeps cannot see: the two it builds its fonts with, and libvirt for
# remote hosts), plus QEMU, without which it can do nothing. The console viewer and the fonts are
# recommended: without them the program runs and says what is missing. Samba is only suggested: it
# is a server of its own, needed only for the shared folder, whose section explains how to install
# it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandry)
set(CPACK_PACKAGE_VENDOR "The Vandry developers")
set(CPACK_PACKAGE_CONTACT "Vandry maintainers <maintainers@users.noreply.c-seed-48e9dedc.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "create, run and watch local QEMU virtual machines")
# Debian wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Vandry opens one window from which you create a machine (a new qcow2 disk plus"
  "a profile), start it and shut it down gracefully, open its screen in the SPICE"
  "remote viewer with a one-time password, take and revert checkpoints, back up"
  "its disk, share a host folder with the guests and watch CPU, memory and GPU"
  "charts. Machines keep running when the window closes, and the next run adopts"
  "them again.")
set(CPACK_PACKAGE_HOMEPAGE_URL https://github.com/vandry/vandry)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every program Vandry runs: QEMU and qemu-img for the machines and their disks, xdg-open for
# folders and web pages, a file chooser; the viewer is recommended, the UEFI firmware, the software
# TPM and Samba are only needed by some machines.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfontconfig1, libfreetype6, libvirt0, qemu-system-x86, qemu-utils, xdg-utils, zenity | kdialog")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virt-viewer, fonts-dejavu-core, fonts-symbola")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba, ovmf, swtpm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

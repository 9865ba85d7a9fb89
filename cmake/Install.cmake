# Installation in the XDG places and the Debian package.
#   cmake --install <build> [--prefix /usr]   program, lwreg, lwhost, desktop entry, icons
#   cpack --config <build>/CPackConfig.cmake  the .deb (also: ninja package)
include_guard(GLOBAL)
include(GNUInstallDirs)

# One name for the desktop entry and the icon, so that desktops pair them.
set(LW_APP_ID example.lumenwright.LWScriptInstaller)

install(TARGETS LWScriptInstaller RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The store inspector and the substitute host, so that a user can see and undo what
# the wizard wrote. The archive server is a test and demo tool and stays out. A
# developer's subset build (LW_TOOL_FILTER) installs what it has.
foreach(tool lwreg lwhost)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${LW_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/res/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${LW_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/res/icons/LWScriptInstaller.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${LW_APP_ID}.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lwscriptinstaller)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "LWScriptInstaller maintainers")
set(CPACK_PACKAGE_CONTACT "LWScriptInstaller maintainers <maintainers@lwscriptinstaller.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installer for the Lumenwright Online Scripting Library")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A five-page wizard that downloads the Lumenwright Online Scripting Library,\n\
unpacks it into a folder of your choice and adds the scripts you check to the\n\
Script menu of Lumenwright. Cancel after the script list undoes all of it.\n\
With lwreg, to look at and change the settings store it writes, and lwhost,\n\
which prints the Script menu the host builds from that store.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# File-type icons in the script list come from the desktop's icon theme.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adwaita-icon-theme, hicolor-icon-theme")
# CPack reads the program's dependencies with dpkg-shlibdeps and needs `file` for it.
find_program(LW_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(LW_FILE_PROGRAM file)
if(LW_DPKG_SHLIBDEPS AND LW_FILE_PROGRAM)
  # Exact library packages and versions, read from the program file; libcurl is
  # loaded at run time, so the program file does not name it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6widgets6, libqt6gui6, libqt6core6, libcurl4, libzip4, libsqlite3-0")
endif()
include(CPack)

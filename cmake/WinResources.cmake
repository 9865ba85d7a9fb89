# Windows resources of a program: the page templates, the version block, the
# icon and the application manifest, compiled from res/ by windres.
#
# lw_add_win_resources(<target>)
#   Adds to <target> a resource script generated at build time by
#   tools/winres/make-rc.py from res/templates.json (one DIALOGEX per page),
#   res/version.json (VERSIONINFO), res/icons/*.png (icon IDR_MAINFRAME, 128)
#   and a manifest (common controls 6, per-monitor DPI awareness). Editing any
#   of these files regenerates the script and relinks <target>.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(LW_WINRES_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/winres/make-rc.py)
cmake_path(NORMAL_PATH LW_WINRES_GENERATOR)
set(LW_WINRES_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/../res/templates.json)
cmake_path(NORMAL_PATH LW_WINRES_TEMPLATES)
set(LW_WINRES_VERSION ${CMAKE_CURRENT_LIST_DIR}/../res/version.json)
cmake_path(NORMAL_PATH LW_WINRES_VERSION)
set(LW_WINRES_ICON_SIZES 16 24 32 48 64 128 256)

function(lw_add_win_resources target)
  if(NOT CMAKE_RC_COMPILER_LOADED)
    enable_language(RC)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.winres)
  set(rc ${dir}/${target}.rc)
  set(icon_args)
  set(icons)
  get_filename_component(res_dir ${LW_WINRES_TEMPLATES} DIRECTORY)
  foreach(size IN LISTS LW_WINRES_ICON_SIZES)
    list(APPEND icons ${res_dir}/icons/${size}.png)
    list(APPEND icon_args --icon ${res_dir}/icons/${size}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${rc} ${dir}/${target}.ico ${dir}/${target}.manifest
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${LW_WINRES_GENERATOR}
            --templates ${LW_WINRES_TEMPLATES} --version ${LW_WINRES_VERSION}
            ${icon_args} --out ${rc}
    DEPENDS ${LW_WINRES_GENERATOR} ${LW_WINRES_TEMPLATES} ${LW_WINRES_VERSION} ${icons}
    COMMENT "Generating the Windows resources of ${target}"
    VERBATIM)
  # The script names the icon and the manifest; recompile it when they change.
  set_source_files_properties(${rc} PROPERTIES
    GENERATED TRUE
    OBJECT_DEPENDS "${dir}/${target}.ico;${dir}/${target}.manifest")
  target_sources(${target} PRIVATE ${rc})
endfunction()

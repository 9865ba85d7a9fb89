# The program's version block: res/version.json turned into the standard
# version-block bytes at build time and carried by a program file in a section
# named .lwversion, where GetFileVersionInfoW looks for it.
include_guard(GLOBAL)

set(LW_VERSION_DATA ${CMAKE_SOURCE_DIR}/res/version.json)
set(LW_VERSION_BLOCK ${CMAKE_BINARY_DIR}/res/version.bin)
set(LW_VERSION_SECTION .lwversion)

if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY objcopy REQUIRED)
endif()

add_custom_command(
  OUTPUT ${LW_VERSION_BLOCK}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/res
  COMMAND lwverblock ${LW_VERSION_DATA} ${LW_VERSION_BLOCK}
  DEPENDS lwverblock ${LW_VERSION_DATA}
  COMMENT "Writing the version block"
  VERBATIM)
add_custom_target(lwversionblock DEPENDS ${LW_VERSION_BLOCK})

# lw_attach_version_block(<target>): after each link of <target>, adds the block
# as a non-loaded section of its file. The program runs as before; a changed
# block relinks the target so the section never goes stale.
function(lw_attach_version_block target)
  add_dependencies(${target} lwversionblock)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${LW_VERSION_BLOCK})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section ${LW_VERSION_SECTION}=${LW_VERSION_BLOCK}
            --set-section-flags ${LW_VERSION_SECTION}=contents,readonly,noload
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

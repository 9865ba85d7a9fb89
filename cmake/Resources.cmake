# Page templates and the icon, compiled in with Qt's resource compiler.
set(LW_RESOURCE_FILES
    ${CMAKE_SOURCE_DIR}/res/templates.json
    ${CMAKE_SOURCE_DIR}/res/LWScriptInstaller.png)
set(LW_RESOURCE_QRC ${CMAKE_BINARY_DIR}/lwres.qrc)
file(WRITE ${LW_RESOURCE_QRC}.in "<RCC><qresource prefix=\"/res\">\n")
foreach(f ${LW_RESOURCE_FILES})
  get_filename_component(n ${f} NAME)
  file(APPEND ${LW_RESOURCE_QRC}.in "  <file alias=\"${n}\">${f}</file>\n")
endforeach()
file(APPEND ${LW_RESOURCE_QRC}.in "</qresource></RCC>\n")
configure_file(${LW_RESOURCE_QRC}.in ${LW_RESOURCE_QRC} COPYONLY)
qt_add_resources(LW_RESOURCE_SOURCES ${LW_RESOURCE_QRC})
add_library(lwresources OBJECT ${LW_RESOURCE_SOURCES})
target_link_libraries(lwresources PRIVATE Qt6::Core)

function(lw_add_resources target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:lwresources>)
endfunction()

# Helpers for the deliverable modules: warnings and the module target itself.

function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(QUORVANE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The project's own symbols stay visible across the shared library and the modules.
function(quorvane_visibility target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/src/qv_visibility.hpp)
endfunction()

# quorvane_module(<name> <package subdir, "." for the package root> <sources...>)
# Builds quorvane/<subdir>/<name>.so, linked to the shared library one or two levels up,
# and installs <name>.pyi beside it when the folder has one.
function(quorvane_module name subdir)
  nanobind_add_module(${name} NB_STATIC NOMINSIZE ${ARGN})
  target_link_libraries(${name} PRIVATE quorvane_native)
  quorvane_warnings(${name})
  quorvane_visibility(${name})
  if(subdir STREQUAL ".")
    set(dest quorvane)
    set(rpath "$ORIGIN")
  else()
    set(dest quorvane/${subdir})
    set(rpath "$ORIGIN/..")
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH OFF)
  install(TARGETS ${name} LIBRARY DESTINATION ${dest})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi DESTINATION ${dest})
  endif()
endfunction()

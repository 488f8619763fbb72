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
# and installs <name>.pyi beside it when the folder has one. From the stub, tools/stubdoc.py
# writes `stub_docs.inc` (the table qv::py::apply_stub puts on the module) into the build folder.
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
  # PEP 561: the stubs are the modules' types. The marker goes into every folder that holds a
  # module, since the package is a namespace with no __init__.py of its own.
  install(FILES ${PROJECT_SOURCE_DIR}/src/modules/py.typed DESTINATION ${dest})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi DESTINATION ${dest})
    set(stub_docs ${CMAKE_CURRENT_BINARY_DIR}/stub_docs.inc)
    add_custom_command(
      OUTPUT ${stub_docs}
      COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/stubdoc.py ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi ${stub_docs}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi ${PROJECT_SOURCE_DIR}/tools/stubdoc.py
      COMMENT "Docstring table of ${name} from its stub"
      VERBATIM)
    target_sources(${name} PRIVATE ${stub_docs})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

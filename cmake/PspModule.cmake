# psp_add_module(NAME SOURCES <module-only sources> OBJECT_LIBRARIES <object libraries of module code>)
#
# Builds NAME.so in the host module file format: a shared object whose only dynamic
# symbol is module_info. The import tables and stubs are generated from the platform
# calls the module's objects leave undefined, so the module reaches the platform only
# through slots the loader fills.

# The platform headers with CALL tables, in the order of platform/pspcalls.h's PSP_ALL_CALLS,
# read from it so that a library is listed there alone: PSP_<LIBRARY>_CALLS comes from
# psp<library>.h. A change of pspcalls.h configures afresh.
set(pspCallsHeader ${PROJECT_SOURCE_DIR}/platform/pspcalls.h)
file(READ ${pspCallsHeader} pspCallsText)
string(REGEX MATCHALL "\n +PSP_[A-Z]+_CALLS\\(CALL\\)" pspLibraryLines "${pspCallsText}")
set(PSP_PLATFORM_HEADERS "")
foreach(line IN LISTS pspLibraryLines)
  string(REGEX REPLACE "^\n +PSP_([A-Z]+)_CALLS.*$" "\\1" library "${line}")
  string(TOLOWER "${library}" library)
  list(APPEND PSP_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/platform/psp${library}.h)
endforeach()
if(NOT PSP_PLATFORM_HEADERS)
  message(FATAL_ERROR "No PSP_<LIBRARY>_CALLS(CALL) lines in ${pspCallsHeader}")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pspCallsHeader})

# Compile options of every piece of module code: position independent, nothing visible
# unless exported, and the module conventions (no exceptions, no run-time type data).
function(psp_module_code_options target)
  target_compile_options(${target} PRIVATE -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti)
endfunction()

function(psp_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 MODULE "" "" "SOURCES;OBJECT_LIBRARIES")
  set(objects ${name}_module_objects)
  add_library(${objects} OBJECT ${MODULE_SOURCES})
  psp_module_code_options(${objects})
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR})

  set(allObjects $<TARGET_OBJECTS:${objects}>)
  foreach(library IN LISTS MODULE_OBJECT_LIBRARIES)
    list(APPEND allObjects $<TARGET_OBJECTS:${library}>)
  endforeach()

  set(importsSource ${CMAKE_CURRENT_BINARY_DIR}/${name}_imports.cpp)
  add_custom_command(
    OUTPUT ${importsSource}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJECTS=${allObjects}"
            "-DHEADERS=${PSP_PLATFORM_HEADERS}" -DOUTPUT=${importsSource}
            -P ${PROJECT_SOURCE_DIR}/cmake/GenerateImports.cmake
    DEPENDS ${allObjects} ${PSP_PLATFORM_HEADERS} ${PROJECT_SOURCE_DIR}/cmake/GenerateImports.cmake
    VERBATIM
    COMMENT "Generating the import tables of ${name}")

  add_library(${name} MODULE ${importsSource} ${allObjects})
  psp_module_code_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.version)
  # With ThreadSanitizer the sanitizer's entry points come from the executable that loads
  # the module (clang links its run-time library into executables only).
  if(NOT PSP_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/module.version)
endfunction()

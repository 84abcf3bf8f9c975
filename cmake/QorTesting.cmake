# qor_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [LABELS <l...>])
#
# One Qt Test program per call, registered with CTest under the same name.
# Tests run from the binary folder so that plug-ins and property files are
# found beside them; each gets its own scratch folder in TMPDIR.
# Sanitized builds run several times slower: their time limits grow with it.
set(QOR_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor for every test's time limit")

function(qor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES QOR_TEST ON) # not one of the programs
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
      QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${QOR_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES
      TIMEOUT ${T_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
      LABELS "${T_LABELS}")
endfunction()

# Adds every direct child folder of the current source folder that has a
# CMakeLists.txt (used by the umbrella folders).
function(qor_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every program built below `dir` (executables that are not tests), in
# `out`: each of them answers -h and --help with its usage, which
# tst_program_help checks.
function(qor_collect_programs dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(test ${target} QOR_TEST)
    if(type STREQUAL "EXECUTABLE" AND NOT test)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    qor_collect_programs(${child} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

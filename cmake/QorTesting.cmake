# qor_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [LABELS <l...>])
#
# One Qt Test program per call, registered with CTest under the same name.
# Tests run from the binary folder so that plug-ins and property files are
# found beside them; each gets its own scratch folder in TMPDIR.
# Sanitized builds run several times slower: their time limits grow with it.
#
# A test named in QOR_TEST_PLAN below has a cost (CTest starts the dearest
# first, also on a new build that has no times of its own yet), and a long
# one is split: SHARDS entries NAME.IofN, each running every N-th of the
# program's functions and data rows (testing/qt_test_shard.py; rows added
# later are shared out too), side by side, each in a TMPDIR of its own.
set(QOR_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor for every test's time limit")

# "NAME SECONDS [SHARDS]": seconds of a whole run at ctest -j16 on an 8-core
# machine busy with other work besides. Measure again when a test grows: a
# shard should stay near a minute there.
set(QOR_TEST_PLAN
    "tst_loader_run 1130 10"
    "tst_brov_host_mishaps 190"
    "tst_brov_host_mishaps_udt_download 175"
    "tst_brov_host_mishaps_ftp_upload 160"
    "tst_brov_host_mishaps_ftp_download 160"
    "tst_brov_host_mishaps_aspera_upload 175"
    "tst_brov_host_mishaps_aspera_download 160"
    "tst_brov_host_mishaps_udt64 160"
    "tst_brov_host_mishaps_ftp_servers 160"
    "tst_brov_host_mishaps_outage_udt_upload 200"
    "tst_brov_host_mishaps_outage_udt_download 150"
    "tst_brov_host_mishaps_outage_ftp_upload 200"
    "tst_brov_host_mishaps_outage_ftp_download 150"
    "tst_brov_host_mishaps_outage_udt64 150"
    "tst_brov_host_mishaps_shipped 210"
    "tst_brov_host_mishaps_shipped_long 190"
    "tst_brov_host_mishaps_shipped_long_download 60"
    "tst_brov_host_mishaps_shipped_start 170"
    "tst_brov_host_mishaps_shipped_start_ftp 60"
    "tst_kep_submit 525 6"
    "tst_brov_ftp_job 325 4"
    "tst_qor_intranet_server 320 4"
    "tst_brov_failures 300 5"
    "tst_brov_ftp_session 280 3"
    "tst_brov_handler 275 4"
    "tst_brov_transfer 235 3"
    "tst_qor_http_jobs 205 4"
    "tst_singletransfer 190 4"
    "tst_brov_names 145 3"
    "tst_qor_http 130 3"
    "tst_brov_host_claims 125 3"
    "tst_brov_host_disks 130 3"
    "tst_brov_host 115 2"
    "tst_qor_http_download 80 2"
    "tst_qor_intranet_client 75 2"
    "tst_brov_changes 160 2"
    "dataupdate_schema_test 65"
    "tst_program_help 57"
    "tst_brov_server 50"
    "tst_legacy64_udt 210 4"
    "tst_brov_aspera 45"
    "tst_legacy64_names 39"
    "tst_brov_folders 39"
    "tst_qftp_pyftpdlib 38"
    "tst_legacy64_changes 38"
    "qor_wizard_test 36"
    "tst_kep_years 32"
    "second_line_host_test 31"
    "tst_loader_units 30"
    "qor_messagebox_skin_test 28"
    "tst_kep_panel 28"
    "tst_webclient_downloads 26"
    "tst_qor_update 26"
    "dialogs_demo_screenshots_test 23"
    "tst_qor_http_cli 22"
    "tst_loader_answers 22"
    "tst_webclient_requests 22"
    "nbsclient_test 21"
    "tst_fasp_kit 21"
    "dataupdate_migration_test 21"
    "qor_messagebox_dialog_test 20"
    "second_line_update_widget_test 19"
    "tst_webclient_probe 18"
    "tst_brov_ccc 18"
    "tst_qftp_vsftpd 17"
    "tst_httpget 13"
    "tst_brov_pooled 13"
    "tst_legacy64_aspera 10"
    "tst_brov_queues 10"
    "tst_legacy64_probe 10"
    "tst_bench_peers 10"
    "tst_qor_types 9"
    "tst_qftp_chunks 8"
    "configstamp_test 8"
    "tst_brov_base 8"
    "tst_kep_entry 7"
    "tst_process_layer 6"
    "tst_brov_intake 6")

set(QOR_SHARD_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../testing/qt_test_shard.py)

function(qor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES QOR_TEST ON) # not one of the programs
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
      QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # A test's own waits on its peers grow as its time limit does (testing/
  # test_timeout_scale.h); left out where the factor is 1, so that ordinary
  # builds compile as before.
  if(NOT QOR_TEST_TIMEOUT_SCALE EQUAL 1)
    target_compile_definitions(${name} PRIVATE QOR_TEST_TIMEOUT_SCALE=${QOR_TEST_TIMEOUT_SCALE})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${QOR_TEST_TIMEOUT_SCALE}")
  set(cost 0)
  set(shards 1)
  foreach(entry ${QOR_TEST_PLAN})
    string(REPLACE " " ";" fields "${entry}")
    list(GET fields 0 planned)
    if(planned STREQUAL name)
      list(GET fields 1 cost)
      list(LENGTH fields n)
      if(n GREATER 2)
        list(GET fields 2 shards)
      endif()
    endif()
  endforeach()
  if(shards GREATER 1)
    math(EXPR cost "${cost} / ${shards}")
    foreach(i RANGE 1 ${shards})
      set(entry ${name}.${i}of${shards})
      add_test(NAME ${entry}
          COMMAND /usr/bin/python3 ${QOR_SHARD_RUNNER} ${i} ${shards} $<TARGET_FILE:${name}> ${T_TIMEOUT})
      # A target of the entry's name, as every test has (the sanitizer
      # scripts build tests by their names).
      add_custom_target(${entry} DEPENDS ${name})
      set_tests_properties(${entry} PROPERTIES
          TIMEOUT ${T_TIMEOUT}
          COST ${cost}
          WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
          LABELS "${T_LABELS}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        LABELS "${T_LABELS}")
    # Its cost, and that of entries the folder adds itself (the mishap
    # table's per-method entries), once the folder is read.
    get_property(planned DIRECTORY PROPERTY QOR_TEST_COSTS_PLANNED)
    if(NOT planned)
      set_property(DIRECTORY PROPERTY QOR_TEST_COSTS_PLANNED 1)
      cmake_language(DEFER CALL _qor_plan_costs)
    endif()
  endif()
endfunction()

function(_qor_plan_costs)
  foreach(entry ${QOR_TEST_PLAN})
    string(REPLACE " " ";" fields "${entry}")
    list(LENGTH fields n)
    list(GET fields 0 planned)
    if(n EQUAL 2 AND TEST ${planned})
      list(GET fields 1 cost)
      set_tests_properties(${planned} PROPERTIES COST ${cost})
    endif()
  endforeach()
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

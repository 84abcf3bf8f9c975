# The pooled request design: compiled into each build of the transfer
# library (and into the pooled tests) against that build's own records
# ("brov_types.h", whose fields the sources reach only through that build's
# "brov_pooled_fields.h", besides the Aspera settings record) and dispatcher
# ("brov_c_p.h": GetTask, CountSessionTasks, SessionHeartbeat,
# RemoveFromTimeoutCheck). The 32-bit build's two headers are in ../src.
set(BROV_POOLED_DIR ${CMAKE_CURRENT_LIST_DIR})
set(BROV_POOLED_SOURCES
    ${BROV_POOLED_DIR}/brov_request_base.h ${BROV_POOLED_DIR}/brov_request_base.cpp
    ${BROV_POOLED_DIR}/brov_pool_base.h ${BROV_POOLED_DIR}/brov_pool_base.cpp
    ${BROV_POOLED_DIR}/brov_c_connectorpool.h ${BROV_POOLED_DIR}/brov_c_connectorpool.cpp
    ${BROV_POOLED_DIR}/brov_aspera_job_pool.h ${BROV_POOLED_DIR}/brov_aspera_job_pool.cpp
    ${BROV_POOLED_DIR}/brov_c_asperarequest.h ${BROV_POOLED_DIR}/brov_c_asperarequest.cpp
    ${BROV_POOLED_DIR}/brov_udt_life.h ${BROV_POOLED_DIR}/brov_udt_life.cpp)

# Adds the pooled sources to a target that already sees its build's
# brov_types.h, brov_pooled_fields.h, brov_c_p.h, brov_log.h and
# brov_connector.h. IDLE_MS: how long a handed-back connection or job stays
# idle before the pool closes it, and the period of that check (15000 ms
# unless given).
function(brov_add_pooled target)
  cmake_parse_arguments(POOLED "" "IDLE_MS" "" ${ARGN})
  target_sources(${target} PRIVATE ${BROV_POOLED_SOURCES})
  if(POOLED_IDLE_MS)
    target_compile_definitions(${target} PRIVATE BROV_POOL_IDLE_MS=${POOLED_IDLE_MS})
  endif()
  target_include_directories(${target} PRIVATE ${BROV_POOLED_DIR})
  target_link_libraries(${target} PRIVATE UDT::udt brov_base brov_ccc fasp_kit)
endfunction()

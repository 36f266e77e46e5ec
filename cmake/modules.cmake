# oxvane_module(<name> [DEPS targets...] [TEST_DEPS targets...])
#
# Builds the *.cpp files of the calling directory (without *_test.cpp) into the
# static library oxvane_<name>, and the *_test.cpp files into the test binary
# <name>_test registered with CTest. A directory with no library sources gives an
# INTERFACE library, so header-only modules work the same way.
function(oxvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(lib oxvane_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${ARG_TEST_DEPS} oxvane_testing GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "OXVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};OXVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
    oxvane_test_cost(${name})
  endif()
endfunction()

# The tests that take longest, longest first. CTest starts them first, so that a
# run on few cores does not end with one of them running alone; a run that has
# timed its tests before goes by its own timings instead.
set(OXVANE_LONG_TESTS
  web_e2e web_e2e_grid api_automation demo web_e2e_automation web_e2e_documents
  documents lib_cdp api_tables web_e2e_imports web_e2e_remote web_e2e_sql
  api_documents compute server api_datasources acceptance lib_sql)

function(oxvane_test_cost name)
  list(FIND OXVANE_LONG_TESTS ${name} rank)
  if(rank GREATER -1)
    list(LENGTH OXVANE_LONG_TESTS n)
    math(EXPR cost "1000 * (${n} - ${rank})")
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

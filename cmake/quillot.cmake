# quillot_module(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...])
#
# Builds the static library q_<name> from internal/<name>, with internal/ on its
# public include path, and, when TESTS are given, the test program <name>_test
# whose cases CTest runs under the label <name> (plus any TEST_LABELS).
function(quillot_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(M_SOURCES)
    add_library(q_${name} STATIC ${M_SOURCES})
    target_include_directories(q_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
    target_link_libraries(q_${name} PUBLIC ${M_DEPS})
  else()
    add_library(q_${name} INTERFACE)
    target_include_directories(q_${name} INTERFACE ${PROJECT_SOURCE_DIR}/internal)
    target_link_libraries(q_${name} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS AND QUILLOT_TESTS)
    quillot_test(${name}_test LABELS ${name} ${M_TEST_LABELS} SOURCES ${M_TESTS} DEPS q_${name} ${M_TEST_DEPS})
  endif()
endfunction()

# quillot_test(<target> LABELS ... SOURCES ... DEPS ...)
#
# A GoogleTest program whose cases are registered with CTest one by one.
# QUILLOT_SOURCE_DIR points the tests at committed test data.
function(quillot_test target)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE QUILLOT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                QUILLOT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set by a script of our own that CTest reads after the list of
  # discovered cases: handed through gtest_discover_tests, a list of several
  # labels would be split into property names.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

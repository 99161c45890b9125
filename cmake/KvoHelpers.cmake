include_guard(GLOBAL)

function(kvo_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# kvo_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable registered with CTest, test by test. Where KVO_TEST_USES_PG is
# set in the calling folder, every test requires the PostgreSQL cluster of the run and finds
# its socket folder in KVO_TEST_PG_HOST.
function(kvo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS)
  # gtest_discover_tests' PROPERTIES keeps only the first variable of an ENVIRONMENT list (the
  # list is flattened into the property arguments), so the properties are set by a file of
  # our own, read by ctest after the discovered tests.
  set(env "QT_QPA_PLATFORM=offscreen;KVO_TEST_OUT=${CMAKE_BINARY_DIR}/test-artefacts")
  set(more "")
  if(KVO_TEST_USES_PG)
    # The PostgreSQL cluster of the ctest run (tests/CMakeLists.txt, kvo_pg_cluster).
    list(APPEND env "KVO_TEST_PG_HOST=${KVO_PG_CLUSTER_DIR}")
    set(more " FIXTURES_REQUIRED kvo_pg_cluster")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${file} "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==]${more})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kvo_add_fuzzer(<name> SOURCE <file> LIBS <targets...> CORPUS <dir>)
# The source defines LLVMFuzzerTestOneInput. Always builds a replay driver that runs every
# file of the saved corpus as a regression test; with KVO_BUILD_FUZZ and clang it also
# builds the libFuzzer binary <name>_fuzzer.
function(kvo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  if(KVO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_fuzzer ${ARG_SOURCE})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# kvo_add_pg_variant(<name>)
# Registers the tests of an engine test program a second time, as "pg:<test>", with the
# temporary servers of tests/support/TempServer on PostgreSQL (KVO_TEST_BACKEND=postgres), on
# the cluster of the ctest run. Without the PostgreSQL server programs they are reported as
# skipped, with the reason.
function(kvo_add_pg_variant name)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "pg:" TEST_LIST ${name}_PG_TESTS)
  set(env "QT_QPA_PLATFORM=offscreen;KVO_TEST_OUT=${CMAKE_BINARY_DIR}/test-artefacts;KVO_TEST_BACKEND=postgres")
  list(APPEND env "KVO_TEST_PG_HOST=${KVO_PG_CLUSTER_DIR}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_pg_properties.cmake)
  file(WRITE ${file} "if(${name}_PG_TESTS)\n"
    "  set_tests_properties(\${${name}_PG_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==] FIXTURES_REQUIRED kvo_pg_cluster)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

include_guard(GLOBAL)

function(kvo_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# kvo_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable registered with CTest, test by test.
function(kvo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KVO_TEST_OUT=${CMAKE_BINARY_DIR}/test-artefacts")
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
# temporary servers of tests/support/TempServer on PostgreSQL (KVO_TEST_BACKEND=postgres).
# Without the PostgreSQL server programs they are reported as skipped, with the reason.
function(kvo_add_pg_variant name)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "pg:"
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KVO_TEST_OUT=${CMAKE_BINARY_DIR}/test-artefacts;KVO_TEST_BACKEND=postgres")
endfunction()

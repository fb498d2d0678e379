# fe_check_listed_folders(<listed> <globs>): a folder of this directory that has a CMakeLists.txt (found with the
# globs, relative to the calling directory) but is neither listed nor inside a listed folder is a configure error,
# so that a new component or feature is never skipped silently.
function(fe_check_listed_folders listed globs)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${globs})
  foreach(file ${found})
    get_filename_component(folder ${file} DIRECTORY)
    if(folder STREQUAL "")
      continue()
    endif()
    set(covered FALSE)
    foreach(entry ${listed})
      string(FIND "${folder}/" "${entry}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has a CMakeLists.txt but is not listed in "
                          "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# fe_component_built(<component> <var>): sets <var> to TRUE when the component is part of this build
# (FE_COMPONENTS empty, or naming it). For tests that use a program of a component configured later.
function(fe_component_built component var)
  if(NOT FE_COMPONENTS OR component IN_LIST FE_COMPONENTS)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# fe_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>] [COST <s>] [SERIAL]
#              [NO_UNITY])
# One GoogleTest binary; every TEST becomes its own CTest case so ctest -j spreads them over the cores.
# Every test sees the shared helpers (testing/include/test_support).
# SERIAL marks the cases RUN_SERIAL (for tests that must not share the machine with others). NO_UNITY compiles
# every source on its own (for tests whose sources give file-local names of one shape to a table each). COST, about
# the seconds of the binary's longest cases, lets ctest start them first on a fresh tree (without timings of an
# earlier run), so that they do not run alone at the end.
function(fe_add_gtest name)
  if(NOT FE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL;NO_UNITY" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test sources share most of their headers (GoogleTest above all): compiled four at a time they build about
  # twice as fast. A source whose file-local names clash with another's sets SKIP_UNITY_BUILD_INCLUSION.
  if(ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${FE_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  endif()
  # In an optimised build the code under test is optimised in its own libraries; the test sources themselves
  # (GoogleTest's macros above all) compile in about half the time at -O1 as at -O3.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT FE_SANITIZE AND NOT FE_TSAN)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # Tests compare members of packed wire records through GoogleTest's reference-taking macros, which clang's
  # alignment check reports (g++'s does not); the libraries under test keep the check.
  if(FE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fno-sanitize=alignment)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(name IN_LIST FE_THREADED_TESTS)
    list(APPEND ARG_LABELS threaded)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES ${props})
  # gtest_discover_tests passes a list-valued property on as separate words (a second label would be lost), so the
  # labels are set by a script that ctest reads after the discovered tests.
  if(ARG_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# fe_add_benchmark(<name> SOURCES <files...> LIBS <targets...>): a Google Benchmark program, never run by ctest.
# It sees the shared test helpers too (its main: test_support/benchmark_main.h).
function(fe_add_benchmark name)
  if(NOT FE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support benchmark::benchmark Threads::Threads)
  fe_register_benchmark(${name})
endfunction()

# fe_register_benchmark(<target>): a benchmark program of this build, which the table of --help
# (ProgramsOnTheCommandLine.help, tools/CMakeLists.txt) runs with --help and -h. fe_add_benchmark registers its
# own; a benchmark made with add_executable calls this.
function(fe_register_benchmark name)
  set_property(GLOBAL APPEND PROPERTY FE_BENCHMARK_PROGRAMS ${name})
endfunction()

# Fuzz targets: one source defining LLVMFuzzerTestOneInput (and, if it needs one, LLVMFuzzerInitialize) built two
# ways from the same code.
#
#   FE_FUZZ=ON (clang only): <name>_fuzzer, a libFuzzer binary; every library is built with coverage
#     instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer. scripts/fuzz builds and runs these.
#   Otherwise (with FE_BUILD_TESTS): <name>_replay, which calls LLVMFuzzerTestOneInput once on every seed and
#     regression input; ctest runs it as fuzz_replay_<name>, so every suite run replays them.
#
# fe_add_fuzz_target(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>]
#                    [SEEDS <dirs or files...>] [SEED_GENERATOR <target>] [REGRESSIONS <dir>]
#                    [DICTIONARY <file>])
#   SEEDS           small hand-made seeds kept in the source tree.
#   SEED_GENERATOR  an executable target run at build time as `<generator> <dir>`; it writes seeds built with the
#                   project's own builders into <build>/fuzz/seeds/<name>.
#   REGRESSIONS     inputs that once failed (default: regressions/<name> beside the calling CMakeLists.txt).
#   DICTIONARY      a libFuzzer dictionary (keywords of the format), used by the fuzzer only.

option(FE_FUZZ "Build the fuzz targets as libFuzzer binaries (clang, ASan, UBSan) instead of replay programs" OFF)
set(FE_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)

if(FE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FE_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++): libFuzzer is part of clang")
  endif()
  if(FE_SANITIZE)
    message(FATAL_ERROR "FE_FUZZ brings its own sanitizers: configure it without FE_SANITIZE")
  endif()
  # Line tables are all a finding's stack needs, and compile a fifth faster than full debug information.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  # scripts/fuzz builds every fuzzer through this target.
  add_custom_target(fe_fuzz_targets)
  file(REMOVE_RECURSE ${FE_FUZZ_OUTPUT_DIR}/targets)
endif()

function(fe_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEED_GENERATOR;REGRESSIONS;DICTIONARY" "SOURCES;LIBS;INCLUDES;SEEDS" ${ARGN})
  if(NOT FE_FUZZ AND NOT FE_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "fe_add_fuzz_target(${name}): SOURCES is required")
  endif()
  if(NOT ARG_REGRESSIONS)
    set(ARG_REGRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
  endif()

  # A directory that does not exist (yet) is skipped when the inputs are read, so that the first regression
  # input needs no new configuration.
  set(inputs ${ARG_SEEDS} ${ARG_REGRESSIONS})
  if(ARG_SEED_GENERATOR)
    set(seed_dir ${FE_FUZZ_OUTPUT_DIR}/seeds/${name})
    set(seed_stamp ${FE_FUZZ_OUTPUT_DIR}/seeds/${name}.stamp)
    add_custom_command(
      OUTPUT ${seed_stamp}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${seed_dir}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${seed_dir}
      COMMAND $<TARGET_FILE:${ARG_SEED_GENERATOR}> ${seed_dir}
      COMMAND ${CMAKE_COMMAND} -E touch ${seed_stamp}
      DEPENDS ${ARG_SEED_GENERATOR}
      COMMENT "Writing the seeds of fuzz target ${name}"
      VERBATIM)
    add_custom_target(${name}_seeds ALL DEPENDS ${seed_stamp})
    list(PREPEND inputs ${seed_dir})
  endif()
  if(NOT ARG_SEEDS AND NOT ARG_SEED_GENERATOR)
    message(FATAL_ERROR "fe_add_fuzz_target(${name}): give SEEDS or a SEED_GENERATOR")
  endif()

  if(FE_FUZZ)
    set(binary ${name}_fuzzer)
    add_executable(${binary} ${ARG_SOURCES})
    target_link_options(${binary} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fe_fuzz_targets ${binary})
  else()
    set(binary ${name}_replay)
    if(NOT TARGET fe_fuzz_replay_main)
      add_library(fe_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${binary} ${ARG_SOURCES})
    target_link_libraries(${binary} PRIVATE fe_fuzz_replay_main)
  endif()
  target_link_libraries(${binary} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(ARG_INCLUDES)
    target_include_directories(${binary} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_SEED_GENERATOR)
    add_dependencies(${binary} ${name}_seeds)
  endif()

  if(FE_FUZZ)
    # What scripts/fuzz needs of the target: the binary, where its inputs are, its dictionary.
    set(description "name=${name}\nbinary=$<TARGET_FILE:${binary}>\n")
    foreach(path ${inputs})
      string(APPEND description "inputs=${path}\n")
    endforeach()
    if(ARG_DICTIONARY)
      string(APPEND description "dictionary=${ARG_DICTIONARY}\n")
    endif()
    file(GENERATE OUTPUT ${FE_FUZZ_OUTPUT_DIR}/targets/${name}.txt CONTENT "${description}")
  else()
    add_test(NAME fuzz_replay_${name} COMMAND ${binary} ${inputs})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()

# Installs zelv_client from the build tree BUILD into WORK/prefix, checks that it ships include/zelvar and no other
# header folder, then builds oriel from ROOT against that package (FE_ZELV_CLIENT_FROM_PACKAGE) in WORK/consumer.
#   cmake -DROOT=<source> -DBUILD=<build> -DWORK=<scratch> [-DGENERATOR=<generator>] -P check_installed_package.cmake
cmake_minimum_required(VERSION 3.18)
foreach(var ROOT BUILD WORK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} failed (${result}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
run("install" ${CMAKE_COMMAND} --install ${BUILD} --component zelv_client --prefix ${WORK}/prefix)
file(GLOB shipped RELATIVE ${WORK}/prefix/include LIST_DIRECTORIES true ${WORK}/prefix/include/*)
if(NOT shipped STREQUAL "zelvar")
  message(FATAL_ERROR "the package's include folder holds \"${shipped}\", not include/zelvar alone")
endif()

set(generator_args "")
if(GENERATOR)
  set(generator_args -G ${GENERATOR})
endif()
# Debug without debug information: the quickest to compile; only what oriel needs is configured.
run("configure" ${CMAKE_COMMAND} -S ${ROOT} -B ${WORK}/consumer ${generator_args} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0
    -DFE_ZELV_CLIENT_FROM_PACKAGE=ON -DCMAKE_PREFIX_PATH=${WORK}/prefix
    "-DFE_COMPONENTS=platform\;generated\;modules/common\;modules/oriel" -DFE_BUILD_TESTS=OFF -DFE_BUILD_BENCHMARKS=OFF)
run("build" ${CMAKE_COMMAND} --build ${WORK}/consumer --target oriel -j 2)
file(GLOB_RECURSE programs ${WORK}/consumer/modules/oriel/oriel)
if(NOT programs)
  message(FATAL_ERROR "no oriel program in ${WORK}/consumer")
endif()
message(STATUS "oriel built against the installed zelv_client (include/zelvar only): ${programs}")
file(REMOVE_RECURSE ${WORK})

# Fails when a library file under platform/ includes a header of a layer above it (generated/, modules/, the
# LiDAR libraries): dependencies go one way, platform <- generated <- modules. Test folders are not libraries:
# the ara::com tests run the stand-in under real generated services.
#   cmake -DROOT=<source dir> -P cmake/check_include_direction.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_include_direction.cmake")
endif()

# Every header the upper layers offer, as it is included.
set(upper_headers "")
file(GLOB upper_roots LIST_DIRECTORIES true
  ${ROOT}/generated/include ${ROOT}/modules/*/include ${ROOT}/modules/*/inc ${ROOT}/modules/*/*/include
  ${ROOT}/zelv_client/include ${ROOT}/korvalidar_sdk/*/include)
foreach(root ${upper_roots})
  file(GLOB_RECURSE headers RELATIVE ${root} ${root}/*.h ${root}/*.hpp)
  list(APPEND upper_headers ${headers})
endforeach()

file(GLOB_RECURSE platform_files ${ROOT}/platform/*.h ${ROOT}/platform/*.hpp ${ROOT}/platform/*.cpp
  ${ROOT}/platform/*.c)
list(FILTER platform_files EXCLUDE REGEX "^${ROOT}/platform/[^/]+/test/")
set(offences "")
foreach(file ${platform_files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
    # Generated service interfaces live under vexa/; the project's layer folders are named in the path.
    if(header IN_LIST upper_headers OR header MATCHES "^vexa/" OR header MATCHES "(^|/)(generated|modules)/"
       OR header MATCHES "(^|/)fields/")
      file(RELATIVE_PATH shown ${ROOT} ${file})
      list(APPEND offences "  ${shown}: ${line}")
    endif()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n" text)
  message(FATAL_ERROR "platform/ must not include headers of generated/, modules/ or the LiDAR libraries:\n${text}")
endif()
list(LENGTH platform_files count)
message(STATUS "include direction: ${count} library files under platform/ include no header of a layer above")

# Fails when a library file includes a header of a layer above it: dependencies go one way,
#   platform <- generated <- the client libraries (zelv_client, korvalidar_sdk) <- modules.
# Test, testing and bench folders are not libraries (the ara::com tests run the stand-in under real generated
# services), nor are the programs' mains.
#   cmake -DROOT=<source dir> -P cmake/check_include_direction.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_include_direction.cmake")
endif()

# The headers a layer offers, as they are included: fe_layer_headers(<var> <include root globs...>).
function(fe_layer_headers var)
  set(headers "")
  file(GLOB roots LIST_DIRECTORIES true ${ARGN})
  foreach(root ${roots})
    if(IS_DIRECTORY ${root})
      file(GLOB_RECURSE found RELATIVE ${root} ${root}/*.h ${root}/*.hpp)
      list(APPEND headers ${found})
    endif()
  endforeach()
  set(${var} ${headers} PARENT_SCOPE)
endfunction()

fe_layer_headers(module_headers ${ROOT}/modules/*/include ${ROOT}/modules/*/inc ${ROOT}/modules/*/*/include)
fe_layer_headers(library_headers ${ROOT}/zelv_client/include ${ROOT}/korvalidar_sdk/*/include
  ${ROOT}/korvalidar_sdk/*/*/include)
fe_layer_headers(generated_headers ${ROOT}/generated/include)

# The table: a layer's folders and the headers it must not include. Generated service interfaces live under
# vexa/; the project's layer folders and the old place of the field templates are named in the path.
set(layers platform generated libraries)
set(platform_folders platform)
set(platform_forbidden ${module_headers} ${library_headers} ${generated_headers})
set(platform_patterns "^vexa/" "(^|/)(generated|modules)/" "(^|/)fields/")
set(generated_folders generated)
set(generated_forbidden ${module_headers} ${library_headers})
set(generated_patterns "(^|/)modules/")
set(libraries_folders zelv_client korvalidar_sdk)
set(libraries_forbidden ${module_headers})
set(libraries_patterns "(^|/)modules/")

set(offences "")
set(count 0)
foreach(layer ${layers})
  set(files "")
  foreach(folder ${${layer}_folders})
    file(GLOB_RECURSE found ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp
      ${ROOT}/${folder}/*.c)
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "/(test|testing|bench)/")
  list(LENGTH files layer_count)
  math(EXPR count "${count} + ${layer_count}")
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
      set(offends FALSE)
      if(header IN_LIST ${layer}_forbidden)
        set(offends TRUE)
      endif()
      foreach(pattern ${${layer}_patterns})
        if(header MATCHES "${pattern}")
          set(offends TRUE)
        endif()
      endforeach()
      if(offends)
        file(RELATIVE_PATH shown ${ROOT} ${file})
        list(APPEND offences "  ${shown} (${layer}): ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n" text)
  message(FATAL_ERROR "a library includes a header of a layer above it (platform <- generated <- zelv_client, "
                      "korvalidar_sdk <- modules):\n${text}")
endif()
message(STATUS "include direction: ${count} library files include no header of a layer above")

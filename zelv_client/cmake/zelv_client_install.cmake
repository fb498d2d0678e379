# Installation of the client library: its three archives, the public headers and a package file, so that a
# program outside this tree writes
#   find_package(zelv_client REQUIRED)
#   target_link_libraries(prog PRIVATE zelv_client::zelv_client)
include(GNUInstallDirs)

install(TARGETS zelv_sdk_client zelv_sdk_common zelv_utils
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT zelv_client
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT zelv_client)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/zelvar
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT zelv_client
  FILES_MATCHING PATTERN "*.h")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zelv_client-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zelv_client-config.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelv_client-config.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelv_client COMPONENT zelv_client)

# The proof that a program builds against the installed library alone: install into a scratch prefix (which must
# hold include/zelvar and nothing else), then configure this tree with that package in place of zelv_client/ and
# build oriel. Not in the sanitizer builds (the archives would carry their instrumentation).
if(FE_BUILD_TESTS AND NOT FE_SANITIZE AND NOT FE_TSAN)
  add_test(NAME ZelvClientPackage.OrielBuildsAgainstTheInstalledLibrary
           COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DBUILD=${PROJECT_BINARY_DIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package_check -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_installed_package.cmake)
  set_tests_properties(ZelvClientPackage.OrielBuildsAgainstTheInstalledLibrary PROPERTIES TIMEOUT 600 LABELS install)
endif()

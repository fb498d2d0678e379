# Installation of the client library: its three archives, the public headers and a package file, so that a
# program outside this tree writes
#   find_package(zelv_client REQUIRED)
#   target_link_libraries(prog PRIVATE zelv_client::zelv_client)
include(GNUInstallDirs)

install(TARGETS zelv_sdk_client zelv_sdk_common zelv_utils
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/zelvar
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zelv_client-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zelv_client-config.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelv_client-config.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zelv_client)

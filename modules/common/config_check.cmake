# Configuration checks shared by the LiDAR servers (key presence, IPv4 addresses, ports).
if(NOT TARGET PkgConfig::JSONCPP)
  pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
endif()
add_library(config_check STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/config_check/config_check.cpp)
target_include_directories(config_check PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc)
target_link_libraries(config_check PUBLIC PkgConfig::JSONCPP PRIVATE file_utils)

fe_add_gtest(config_check_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/config_check_test.cpp LIBS config_check)

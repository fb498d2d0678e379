pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(yaml-cpp REQUIRED)

add_library(system_utils STATIC src/system_utils/system_utils.cpp)
target_include_directories(system_utils PUBLIC inc)
target_link_libraries(system_utils PRIVATE ara_log)

add_library(file_utils STATIC src/file_utils/file_utils.cpp)
target_include_directories(file_utils PUBLIC inc)
target_link_libraries(file_utils PUBLIC PkgConfig::JSONCPP yaml-cpp PRIVATE system_utils ara_log)

fe_add_gtest(common_utils_test SOURCES test/file_utils_test.cpp test/system_utils_test.cpp
             LIBS file_utils system_utils ara_log)
if(TARGET common_utils_test)
  target_compile_definitions(common_utils_test PRIVATE TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

# Publish and subscribe wrappers over the ara::com skeletons and proxies: class templates in
# inc/ap-cm-wrapper, plus the pool's slot table.
add_library(ap_cm_wrapper STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/ap-cm-wrapper/pub/SlotTable.cpp)
target_include_directories(ap_cm_wrapper PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc)
target_link_libraries(ap_cm_wrapper PUBLIC ara_com ara_core ara_log fe_check Threads::Threads)

# The wrappers over small fake skeletons and proxies.
fe_add_gtest(ap_cm_wrapper_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/test/pub_wrapper_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/test/sub_wrapper_test.cpp
  LIBS ap_cm_wrapper
  TIMEOUT 60)

# The wrappers over real generated services, provider and consumer in one process: over the
# stand-in's in-process transport, and over Cyclone DDS on loopback.
fe_add_gtest(ap_cm_wrapper_service_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/wrapper_service_test.cpp
  LIBS ap_cm_wrapper generated_services
  TIMEOUT 120)
fe_add_gtest(ap_cm_wrapper_dds_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/wrapper_service_test.cpp
  LIBS ap_cm_wrapper generated_services
  TIMEOUT 120)
if(TARGET ap_cm_wrapper_dds_test)
  target_compile_definitions(ap_cm_wrapper_dds_test PRIVATE WRAPPER_TEST_OVER_DDS=1)
endif()

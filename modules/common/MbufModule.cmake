# Memory-buffer pool over the buffer HAL (MbufModule), for payloads carried on the raw-data plane.
add_library(mbuf_module STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/MbufModule/MbufModule.cpp)
target_include_directories(mbuf_module PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/inc)
target_link_libraries(mbuf_module PUBLIC plat_mbuf ara_log PRIVATE bounds_checked)

fe_add_gtest(mbuf_module_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/mbuf_module_test.cpp
  LIBS mbuf_module test_support)

fe_add_benchmark(mbuf_module_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/mbuf_module_bench.cpp
  LIBS mbuf_module)

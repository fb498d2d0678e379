# The programs' stop request and their SIGTERM/SIGINT handling.
add_library(stop_signal STATIC src/stop_signal/stop_signal.cpp)
target_include_directories(stop_signal PUBLIC inc)
target_link_libraries(stop_signal PUBLIC Threads::Threads)

fe_add_gtest(stop_signal_test SOURCES test/stop_signal_test.cpp LIBS stop_signal TIMEOUT 60)

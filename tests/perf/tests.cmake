# What the supervisor costs, checked as a fact: heap calls after start-up
# (counted by a preload).
add_library(malloc_count MODULE perf/malloc_count.cpp)
set_target_properties(malloc_count PROPERTIES PREFIX "")

add_executable(perf_supervisor_cost_test perf/supervisor_cost_test.cpp)
target_link_libraries(perf_supervisor_cost_test PRIVATE e2e_support GTest::gtest GTest::gtest_main)
target_compile_definitions(perf_supervisor_cost_test PRIVATE
    MALLOC_COUNT_LIBRARY="$<TARGET_FILE:malloc_count>")
add_dependencies(perf_supervisor_cost_test malloc_count)
ravlet_discover_tests(perf_supervisor_cost_test perf 120)

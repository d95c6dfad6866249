# The benchmark's own programs, and a smoke run of the whole harness with
# small sizes against this build, so the benchmark cannot rot unnoticed.
add_executable(benchtool ${PROJECT_SOURCE_DIR}/bench/benchtool.cpp)

find_package(benchmark QUIET)
if(benchmark_FOUND)
    add_executable(relay_pieces_bench ${PROJECT_SOURCE_DIR}/bench/relay_pieces_bench.cpp)
    target_link_libraries(relay_pieces_bench PRIVATE ravlet_core benchmark::benchmark)
endif()

add_test(NAME bench.smoke
    COMMAND bash ${PROJECT_SOURCE_DIR}/bench/run.sh --smoke --build-dir ${CMAKE_BINARY_DIR})
set_tests_properties(bench.smoke PROPERTIES LABELS bench TIMEOUT 300)

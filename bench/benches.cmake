# Benchmark programs.
darnu_add_bench(darnu_bench_log SOURCES LogBench.cpp)
darnu_add_bench(darnu_bench_metric_serialize SOURCES MetricSerializeBench.cpp)
darnu_add_bench(bench_process_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessTableBench.cpp)

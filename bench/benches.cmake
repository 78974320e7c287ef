# Benchmark programs.
darnu_add_bench(darnu_bench_log SOURCES LogBench.cpp)
darnu_add_bench(darnu_bench_metric_serialize SOURCES MetricSerializeBench.cpp)
darnu_add_bench(bench_process_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessTableBench.cpp)
if(TARGET darnu_test_peers)
  darnu_add_bench(darnu_bench_kafka SOURCES KafkaBench.cpp LIBS darnu_test_peers)
endif()
darnu_add_bench(bench_cpu_group SOURCES ${CMAKE_CURRENT_LIST_DIR}/CpuGroupBench.cpp)
darnu_add_bench(bench_process_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessDataBench.cpp)

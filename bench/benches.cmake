# Benchmark programs.
darnu_add_bench(darnu_bench_log SOURCES LogBench.cpp)

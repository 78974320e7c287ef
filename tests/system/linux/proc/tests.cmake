# Tests of system/linux/proc (append lines only).
darnu_add_test(test_proc_pid_stat SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcPidStatTest.cpp)
darnu_add_test(test_proc_pid_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcPidIOTest.cpp)
darnu_add_test(test_proc_stat_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcStatReaderTest.cpp)

# Tests of system/linux/proc (append lines only).
darnu_add_test(test_proc_pid_stat SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcPidStatTest.cpp)
darnu_add_test(test_proc_pid_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcPidIOTest.cpp)
darnu_add_test(test_proc_stat_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcStatReaderTest.cpp)
darnu_add_test(test_proc_nfs_mountstats_netdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcNetRpcNfsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcSelfMountstatsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcNetDevTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NetworkAdapterAttributesTest.cpp)
darnu_add_test(test_proc_load_mem_vm SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcLoadMemVmTest.cpp)
darnu_add_test(test_proc_cpuinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcCpuinfoTest.cpp)
darnu_add_test(test_proc_modules_mounts SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcModulesMountsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/MountIdentitiesTest.cpp)
darnu_add_test(test_proc_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcFileTest.cpp)

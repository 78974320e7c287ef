# Sources of system/linux/proc (append lines only).
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcFile.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcPidStat.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcPidIO.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcNetRpcNfs.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcSelfMountstats.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcNetDev.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ReadFileChecked.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcStatReader.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcTimeConverter.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcLoadAvg.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcMemInfo.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcVmStat.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcCpuinfo.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcModules.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcMounts.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ReadTime.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcMountInfo.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MountIdentities.cpp)

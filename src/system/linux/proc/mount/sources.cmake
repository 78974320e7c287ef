# Sources of system/linux/proc/mount (append lines only).
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MountPoint.cpp ${CMAKE_CURRENT_LIST_DIR}/NfsMountPoint.cpp)

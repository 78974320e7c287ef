# Sources of the host metric groups (append lines only).
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NfsGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NfsIOGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DiskInventoryGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcessDataGroup.cpp)

# Sources of the host metric groups (append lines only).
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CPUProcessorGroup.cpp)
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SystemPropertyGroup.cpp)

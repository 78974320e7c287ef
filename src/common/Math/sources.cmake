# Sources of common/Math.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Math.cpp)

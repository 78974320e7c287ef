# Sources of common/Container.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SplitString.cpp)

# Sources of common/Google.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ComputeMetaData.cpp)

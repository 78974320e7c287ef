# Sources of common/Azure.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MetaData.cpp)

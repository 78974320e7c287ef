# Sources of common/EC2.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/InstanceMetaData.cpp)

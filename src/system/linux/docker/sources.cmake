# Sources of system/linux/docker.
target_sources(darnu_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ContainerFactory.cpp)

# Sources of system/linux/loginCache.
target_sources(darnu_system PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CacheManager.cpp)

# Tests of system/linux/loginCache.
darnu_add_test(test_login_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/CacheManagerTest.cpp)

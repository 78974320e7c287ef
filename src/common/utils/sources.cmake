# Sources of common/utils.
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Clock.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Utils.cpp ${CMAKE_CURRENT_LIST_DIR}/PerfTimer.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/RunCommand.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ValidateWriteableDirectory.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/GuidGenerator.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/HourlyGate.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Wakeup.cpp)
target_sources(darnu_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ThreadName.cpp)

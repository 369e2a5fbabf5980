# The spawn helper on its own, so that the benchmarks can use it without the
# rest of the test support (and build when the tests are switched off).
if(NOT TARGET tw_spawn)
  add_library(tw_spawn STATIC ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp)
  target_include_directories(tw_spawn PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tw_spawn PUBLIC tw_support)
endif()

# The presentation client's application layer (library vup_app) and the program Vup.
include_guard(GLOBAL)

set(VUP_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AppCallbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTiming.cpp)
set(VUP_PROGRAM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Implement.cpp)

# The layer's handlers report client states through the session-bus channel.
add_library(vup_app STATIC ${VUP_APP_SOURCES})
target_include_directories(vup_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vup_app PUBLIC tsl_vupinfra tsl_media Threads::Threads)

add_executable(Vup ${VUP_PROGRAM_SOURCES})
target_link_libraries(Vup PRIVATE vup_app tsl_tessylimp tsl_app tsl_vupinfra)
if(TARGET tsl_kfuvc)
  target_link_libraries(Vup PRIVATE tsl_kfuvc)
endif()

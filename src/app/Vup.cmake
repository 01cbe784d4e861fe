# The presentation client's application layer (library vup_app) and the program Vup.
include_guard(GLOBAL)

set(VUP_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AppCallbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppTiming.cpp)
set(VUP_PROGRAM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Implement.cpp)

# The facade library globs its folder; the application layer and main are built here.
if(TARGET tsl_app)
  get_target_property(vup_facade_sources tsl_app SOURCES)
  list(REMOVE_ITEM vup_facade_sources ${VUP_APP_SOURCES} ${VUP_PROGRAM_SOURCES})
  set_property(TARGET tsl_app PROPERTY SOURCES ${vup_facade_sources})
endif()

add_library(vup_app STATIC ${VUP_APP_SOURCES})
target_include_directories(vup_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vup_app PUBLIC tsl_media Threads::Threads)

# The program needs the facade, the session-bus channel, the configuration reader, the
# crash handler and the camera-gadget library; until all of them are there only the
# application layer is built.
set(vup_program_parts TessylImp.h DBusComm.h VupConfig.h CrashHandler.h)
set(vup_program_ready TRUE)
foreach(part ${vup_program_parts})
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${part})
    set(vup_program_ready FALSE)
  endif()
endforeach()
if(vup_program_ready AND TARGET tsl_app AND TARGET tsl_kfuvc)
  add_executable(Vup ${VUP_PROGRAM_SOURCES})
  target_link_libraries(Vup PRIVATE vup_app tsl_app tsl_kfuvc)
else()
  message(STATUS "Vup: facade, bus channel, configuration, crash handler or camera gadget missing; building the application layer only")
endif()

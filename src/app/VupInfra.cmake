# Vup's parts beside the protocol facade: the uevent monitor, the session-bus channel, the
# command seam, the crash handler and the configuration reader (tsl_vupinfra).
pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
add_library(tsl_vupinfra STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UEventComm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DBusComm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CrashHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VupConfig.cpp)
target_include_directories(tsl_vupinfra PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tsl_vupinfra PUBLIC tessyl tsl_media PkgConfig::DBUS1 Threads::Threads)
# The crash handler: our own by default; a device build may take Breakpad's instead.
option(TSL_VUP_BREAKPAD "Use Google Breakpad's exception handler instead of Vup's own" OFF)
if(TSL_VUP_BREAKPAD)
  pkg_check_modules(BREAKPAD REQUIRED IMPORTED_TARGET breakpad-client)
  target_link_libraries(tsl_vupinfra PUBLIC PkgConfig::BREAKPAD)
  target_compile_definitions(tsl_vupinfra PUBLIC VUP_USE_BREAKPAD=1)
endif()

# Tavrel's tests; the daemon tests run the program with a PATH of recording fake commands.
add_executable(tavrel_fake_command ${CMAKE_CURRENT_SOURCE_DIR}/devcomm/fake/FakeCommand.cpp)
tsl_add_test_dir(devcomm tavrel_core)
foreach(t devcomm_Tavrel_daemon_test)
  if(TARGET ${t})
    add_dependencies(${t} Tavrel tavrel_fake_command)
    target_compile_definitions(${t} PRIVATE
      TAVREL_PROGRAM="$<TARGET_FILE:Tavrel>"
      TAVREL_FAKE_COMMAND="$<TARGET_FILE:tavrel_fake_command>")
  endif()
endforeach()

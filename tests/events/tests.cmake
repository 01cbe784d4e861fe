# Quenlo's tests link its logic; the program test also starts the built program.
tsl_add_test_dir(events quenlo_core)
if(TARGET events_Program_daemon_test)
  target_compile_definitions(events_Program_daemon_test PRIVATE QUENLO_PROGRAM="$<TARGET_FILE:Quenlo>")
  add_dependencies(events_Program_daemon_test Quenlo)
endif()

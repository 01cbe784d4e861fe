# The application's tests link every library of src/app that exists, and the test receiver.
set(app_test_libs tsl_app)
foreach(lib tsl_vupinfra tsl_tessylimp vup_app tsl_kfuvc)
  if(TARGET ${lib})
    list(APPEND app_test_libs ${lib})
  endif()
endforeach()
tsl_add_test_dir(app ${app_test_libs} tsl_test_tessyl_support tsl_receiver)

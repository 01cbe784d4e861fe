if(NOT TARGET vup_app)
  include(${PROJECT_SOURCE_DIR}/src/app/Vup.cmake)
endif()
tsl_add_test_dir(app vup_app tsl_test_tessyl_support)

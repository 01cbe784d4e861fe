# brindo's tests; those that run the program as a child find it through BRINDO_PROGRAM.
tsl_add_test_dir(dump brindo_core)
file(GLOB dump_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dump/*_test.cpp)
foreach(src ${dump_test_sources})
  get_filename_component(name ${src} NAME_WE)
  target_compile_definitions(dump_${name} PRIVATE BRINDO_PROGRAM="$<TARGET_FILE:brindo>")
  add_dependencies(dump_${name} brindo)
endforeach()
target_link_libraries(dump_DumpService_test PRIVATE RapidJSON::RapidJSON)

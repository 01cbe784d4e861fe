# The program Vup: main and the real services behind the application layer's seams.
include_guard(GLOBAL)

# The folder's library globs every source: main is the program's alone, and what the
# bus-channel and facade libraries build is theirs. The application layer (in tsl_app)
# reports states through the bus channel.
set(VUP_PROGRAM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/Implement.cpp)
get_target_property(vup_app_sources tsl_app SOURCES)
list(REMOVE_ITEM vup_app_sources ${VUP_PROGRAM_SOURCES})
foreach(library tsl_vupinfra tsl_tessylimp)
  if(TARGET ${library})
    get_target_property(vup_library_sources ${library} SOURCES)
    list(REMOVE_ITEM vup_app_sources ${vup_library_sources})
  endif()
endforeach()
set_property(TARGET tsl_app PROPERTY SOURCES ${vup_app_sources})
if(TARGET tsl_vupinfra)
  target_link_libraries(tsl_app PUBLIC tsl_vupinfra)
endif()

if(EXISTS ${VUP_PROGRAM_SOURCES})
  add_executable(Vup ${VUP_PROGRAM_SOURCES})
  target_link_libraries(Vup PRIVATE tsl_app tsl_vupinfra tsl_tessylimp tsl_kfuvc)
endif()

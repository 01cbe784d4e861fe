# The application facade library tsl_tessylimp, and the black conference picture made at build time.
set(TSL_TESSYLIMP_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/TessylImp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TessylImpCallbacks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TessylImpPaths.cpp)
set(TSL_TESSYLIMP_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})
# tsl_app takes every source of this folder; the facade's and the infrastructure's own
# libraries keep theirs, so no object is linked twice.
set(TSL_TESSYLIMP_OWN_SOURCES ${TSL_TESSYLIMP_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tools/MakeBlackJpeg.cpp)
if(TARGET tsl_vupinfra)
  get_target_property(TSL_TESSYLIMP_INFRA_SOURCES tsl_vupinfra SOURCES)
  list(APPEND TSL_TESSYLIMP_OWN_SOURCES ${TSL_TESSYLIMP_INFRA_SOURCES})
endif()
if(TARGET tsl_app)
  get_target_property(TSL_TESSYLIMP_APP_SOURCES tsl_app SOURCES)
  list(REMOVE_ITEM TSL_TESSYLIMP_APP_SOURCES ${TSL_TESSYLIMP_OWN_SOURCES})
  set_property(TARGET tsl_app PROPERTY SOURCES ${TSL_TESSYLIMP_APP_SOURCES})
endif()
add_library(tsl_tessylimp STATIC ${TSL_TESSYLIMP_SOURCES})
target_include_directories(tsl_tessylimp PUBLIC ${TSL_TESSYLIMP_INCLUDES})
target_link_libraries(tsl_tessylimp PUBLIC tsl_app tsl_media tessyl Threads::Threads)
if(TARGET tsl_vupinfra)
  target_link_libraries(tsl_tessylimp PUBLIC tsl_vupinfra)
endif()

# The black 1280x720 picture: generated, never committed; installed with the program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TSL_TESSYLIMP_JPEG REQUIRED IMPORTED_TARGET libjpeg)
add_executable(tsl_make_black_jpeg ${CMAKE_CURRENT_SOURCE_DIR}/tools/MakeBlackJpeg.cpp)
target_link_libraries(tsl_make_black_jpeg PRIVATE PkgConfig::TSL_TESSYLIMP_JPEG)
set(TSL_BLACK_JPEG ${CMAKE_CURRENT_BINARY_DIR}/bkscreen720.jpg)
add_custom_command(OUTPUT ${TSL_BLACK_JPEG}
  COMMAND tsl_make_black_jpeg ${TSL_BLACK_JPEG}
  DEPENDS tsl_make_black_jpeg
  COMMENT "Making the black 1280x720 conference picture")
add_custom_target(tsl_black_jpeg ALL DEPENDS ${TSL_BLACK_JPEG})
add_dependencies(tsl_tessylimp tsl_black_jpeg)
install(FILES ${TSL_BLACK_JPEG} DESTINATION share/Vup)
# Tests copy the generated picture into their root prefix.
target_compile_definitions(tsl_tessylimp INTERFACE TSL_BLACK_JPEG_PATH="${TSL_BLACK_JPEG}")

# The touch-back benchmark is made in bench/, which links the area libraries it finds;
# this library is added to it once every folder has been read.
function(tsl_tessylimp_link_bench)
  if(TARGET TouchBack_bench)
    target_link_libraries(TouchBack_bench PRIVATE tsl_tessylimp)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tsl_tessylimp_link_bench)

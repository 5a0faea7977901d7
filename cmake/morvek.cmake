# morvek_area(NAME DIR DEPS ...): one static library per internal area.
# Static libraries are wrapped in a link group so areas may call each other
# without the order of DEPS mattering.
function(morvek_area name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(morvek_${name} STATIC ${srcs})
  target_include_directories(morvek_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/lib)
  target_link_libraries(morvek_${name} PUBLIC ${A_DEPS})
  set_target_properties(morvek_${name} PROPERTIES OUTPUT_NAME morvek_${name})
endfunction()

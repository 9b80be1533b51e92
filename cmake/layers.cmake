# nxr_layer(TARGET HEADERS h... [SOURCES cpp...] [LINKS layer...])
#
# One layer of the product: a static library of its sources (an interface
# library when it has none) whose include directory holds links to its own
# headers only, so that a source sees the headers of its layer and of the
# layers it links, and no others. Paths are relative to src/ and keep their
# folder ("relay/relay.h").
set(NXR_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)

function(nxr_layer target)
  cmake_parse_arguments(LAYER "" "" "HEADERS;SOURCES;LINKS" ${ARGN})
  set(include_dir ${NXR_LAYER_INCLUDE_ROOT}/${target})
  file(REMOVE_RECURSE ${include_dir})
  foreach(header ${LAYER_HEADERS})
    get_filename_component(folder ${include_dir}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${include_dir}/${header} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  if(LAYER_SOURCES)
    list(TRANSFORM LAYER_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
    add_library(${target} STATIC ${LAYER_SOURCES})
    target_include_directories(${target} PUBLIC ${include_dir})
    target_compile_options(${target} PRIVATE ${NXR_WARNINGS})
    target_link_libraries(${target} PUBLIC ${LAYER_LINKS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_dir})
    target_link_libraries(${target} INTERFACE ${LAYER_LINKS})
  endif()
endfunction()

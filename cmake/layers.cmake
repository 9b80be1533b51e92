# nxr_layer(TARGET FOLDER folder HEADERS h... [SOURCES cpp...] [PROGRAM_SOURCES cpp...] [LINKS layer...])
#
# One layer of the product: the files of one folder under src/, built as a
# static library (an interface library when it has no sources) whose include
# directory holds links to its own headers only, so that a source sees the
# headers of its layer and of the layers it links, and no others. Files are
# named relative to FOLDER and included with it ("relay/relay.h");
# PROGRAM_SOURCES are the folder's files that belong to an executable rather
# than to the library.
#
# One folder is one layer and one layer is one folder: nxr_check_layer_folders()
# refuses a folder under src/ whose sources no layer names, a file of a layer's
# folder that the layer does not name, and a folder named by two layers.
set(NXR_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)
set_property(GLOBAL PROPERTY NXR_LAYER_FOLDERS "")

function(nxr_layer target)
  cmake_parse_arguments(LAYER "" "FOLDER" "HEADERS;SOURCES;PROGRAM_SOURCES;LINKS" ${ARGN})
  if(NOT LAYER_FOLDER)
    message(FATAL_ERROR "nxr_layer(${target}): FOLDER is missing")
  endif()
  get_property(folders GLOBAL PROPERTY NXR_LAYER_FOLDERS)
  if(LAYER_FOLDER IN_LIST folders)
    message(FATAL_ERROR "nxr_layer(${target}): src/${LAYER_FOLDER} already belongs to another layer")
  endif()
  set_property(GLOBAL APPEND PROPERTY NXR_LAYER_FOLDERS ${LAYER_FOLDER})

  # Every .h and .cpp of the folder belongs to the layer or to a program.
  file(GLOB present RELATIVE ${CMAKE_SOURCE_DIR}/src/${LAYER_FOLDER}
       ${CMAKE_SOURCE_DIR}/src/${LAYER_FOLDER}/*.h ${CMAKE_SOURCE_DIR}/src/${LAYER_FOLDER}/*.cpp)
  set(named ${LAYER_HEADERS} ${LAYER_SOURCES} ${LAYER_PROGRAM_SOURCES})
  foreach(file ${present})
    if(NOT file IN_LIST named)
      message(FATAL_ERROR "nxr_layer(${target}): src/${LAYER_FOLDER}/${file} is not named by its layer")
    endif()
  endforeach()

  set(include_dir ${NXR_LAYER_INCLUDE_ROOT}/${target})
  file(REMOVE_RECURSE ${include_dir})
  file(MAKE_DIRECTORY ${include_dir}/${LAYER_FOLDER})
  foreach(header ${LAYER_HEADERS})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${LAYER_FOLDER}/${header} ${include_dir}/${LAYER_FOLDER}/${header}
         SYMBOLIC COPY_ON_ERROR)
  endforeach()
  if(LAYER_SOURCES)
    list(TRANSFORM LAYER_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/${LAYER_FOLDER}/)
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

# Every folder under src/ that holds a .h or .cpp is some layer's folder.
function(nxr_check_layer_folders)
  get_property(folders GLOBAL PROPERTY NXR_LAYER_FOLDERS)
  file(GLOB_RECURSE files RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
  foreach(file ${files})
    get_filename_component(folder ${file} DIRECTORY)
    if(NOT folder IN_LIST folders)
      message(FATAL_ERROR "src/${file}: its folder src/${folder} is no layer's (nxr_layer in CMakeLists.txt)")
    endif()
  endforeach()
endfunction()

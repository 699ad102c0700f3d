# Holds every `#include "..."` of host/, libs/, src/ and apps/ to the layer order of src/README.md:
# a file includes its own layer and the layers below, never one above.
#   cmake -DSOURCE_DIR=<project root> -P cmake/check_layers.cmake
# Prints each offending file:line and fails; quiet and successful when everything is in order.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# Layer of each top folder an include path starts with, bottom to top. Keep in step with src/README.md.
set(LAYER_libs 0)
set(LAYER_particleio 0)  # libs/particleio, included as "particleio/..."
set(LAYER_krakatoasr 0)  # libs/krakatoasr, included as "krakatoasr/..."
set(LAYER_host 1)
set(LAYER_hostkit 1)
set(LAYER_hostscene 1)
set(LAYER_description 2)  # the plug-in's description ids (res/description), data only
set(LAYER_core 2)
set(LAYER_particles 2)
set(LAYER_nodebase 3)
set(LAYER_help 3)
set(LAYER_updater 3)
set(LAYER_installer 3)  # built apart from ptl_engine, as the installer plug-in
set(LAYER_constraints 4)
set(LAYER_geometry 5)
set(LAYER_solvers 6)
set(LAYER_channels 7)
set(LAYER_forces 8)
set(LAYER_emitters 9)
set(LAYER_operators 10)
set(LAYER_fluids 11)
set(LAYER_surfacing 12)
set(LAYER_caches 13)
set(LAYER_rendering 14)
set(LAYER_krakatoa 14)  # beside rendering, built apart from ptl_engine
set(LAYER_nodes 15)
set(LAYER_utilities 15)  # library ptl_utilities, which nothing in the plug-in links
set(LAYER_plugin 16)

# Exceptions: "<file relative to the root>|<included path>|<reason>". Keep this short; none today.
set(EXCEPTIONS)

# The published node interface (src/nodebase/api, part of layer 3, and the node base it builds on)
# is what other plug-ins compile against: it includes the host and itself only, and the test
# plug-ins under apps/*/testdata, built as such outside plug-ins, may include it.
set(PUBLISHED_INCLUDE "^nodebase/(api/.+|tl_node_data\\.h)$")

# The layer of a file of the tree and the highest layer it may include.
function(file_layer rel out_layer out_limit)
  if(rel MATCHES "^libs/")
    set(${out_layer} 0 PARENT_SCOPE)
    set(${out_limit} 0 PARENT_SCOPE)
  elseif(rel MATCHES "^host/")
    set(${out_layer} 1 PARENT_SCOPE)
    set(${out_limit} 1 PARENT_SCOPE)
  elseif(rel MATCHES "^apps/")
    # The command-line host reaches the plug-in only through dlopen and c4d_main.
    set(${out_layer} 17 PARENT_SCOPE)
    set(${out_limit} 1 PARENT_SCOPE)
  elseif(rel MATCHES "^src/([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(NOT DEFINED LAYER_${folder})
      message(SEND_ERROR "${rel}: folder src/${folder} has no layer; add it to src/README.md and cmake/check_layers.cmake")
      set(${out_layer} -1 PARENT_SCOPE)
      set(${out_limit} -1 PARENT_SCOPE)
      return()
    endif()
    set(${out_layer} ${LAYER_${folder}} PARENT_SCOPE)
    set(${out_limit} ${LAYER_${folder}} PARENT_SCOPE)
  else()
    set(${out_layer} -1 PARENT_SCOPE)
    set(${out_limit} -1 PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp ${SOURCE_DIR}/libs/*.h ${SOURCE_DIR}/libs/*.cpp
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/apps/*.h ${SOURCE_DIR}/apps/*.cpp)

set(failures 0)
foreach(rel ${files})
  file_layer(${rel} layer limit)
  if(limit LESS 0)
    continue()
  endif()
  get_filename_component(dir ${SOURCE_DIR}/${rel} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${rel} lines)
  set(lineno 0)
  foreach(line IN LISTS lines)
    math(EXPR lineno "${lineno} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(inc ${CMAKE_MATCH_1})
    if(rel MATCHES "^src/nodebase/api/" AND NOT inc MATCHES "^host/" AND NOT inc MATCHES "${PUBLISHED_INCLUDE}")
      message("${rel}:${lineno}: includes \"${inc}\"; the published interface includes host headers and itself only")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
    if(rel MATCHES "^apps/[^/]+/testdata/" AND inc MATCHES "${PUBLISHED_INCLUDE}")
      continue()
    endif()
    # A path beside the file (or relative to it) counts where it really lies.
    if(EXISTS ${dir}/${inc})
      get_filename_component(real ${dir}/${inc} ABSOLUTE)
      file(RELATIVE_PATH target_rel ${SOURCE_DIR} ${real})
      file_layer(${target_rel} target ignored)
      if(target LESS 0)
        continue()
      endif()
    elseif(inc MATCHES "^([^/]+)/")
      set(root ${CMAKE_MATCH_1})
      if(NOT DEFINED LAYER_${root})
        message("${rel}:${lineno}: includes \"${inc}\", whose folder has no layer")
        math(EXPR failures "${failures} + 1")
        continue()
      endif()
      set(target ${LAYER_${root}})
    else()
      continue()  # a generated or system-style header found through the include path
    endif()
    if(target GREATER limit AND NOT target EQUAL layer)
      set(allowed FALSE)
      foreach(e IN LISTS EXCEPTIONS)
        if(e MATCHES "^${rel}\\|${inc}\\|")
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        message("${rel}:${lineno}: includes \"${inc}\" (layer ${target}) from layer ${layer}, which may include up to layer ${limit}")
        math(EXPR failures "${failures} + 1")
      endif()
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) against the layer order (src/README.md)")
endif()

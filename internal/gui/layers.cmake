# The include check of the application server's layers, run as a build step:
#   cmake -DGUI_DIR=<this folder> -DSTAMP=<file written when all is well> -P layers.cmake
#
# Where a file sits names its layer:
#   transport/  HTTP, routes, WebSocket sessions, the page's files
#   app/        the application state and its domain rules
#   (the rest)  the features, and gui.h + routes.cpp, which assemble the server
#
# The transport and the application state use only their own headers. The
# features use the application state and the transport's interface to
# handlers (http.h, ws.h, jsonio.h, and loop.h, the event loop a terminal's
# socket may run on), never the HTTP server itself, neither directly nor
# through what an interface header includes. Only the assembly and the tests
# of the features include gui.h; a test may also use the test helpers
# (*_testutil.h) of a layer its own may use.
#
# Every quoted #include is resolved as the compiler would (beside the file,
# then from internal/), so no spelling of a path gets round the rules.
cmake_minimum_required(VERSION 3.25)

set(transport_interface http.h ws.h jsonio.h loop.h)
set(assembly gui.h routes.cpp)

get_filename_component(gui_dir "${GUI_DIR}" ABSOLUTE)
get_filename_component(internal_dir "${gui_dir}" DIRECTORY)

# The layer of a file of this folder: transport, app, features or assembly;
# "" for a file outside the server's sources (a build tool, another module).
function(layer_of path out)
  set(layer "")
  file(RELATIVE_PATH rel "${gui_dir}" "${path}")
  if(rel MATCHES "^transport/[^/]+$")
    set(layer transport)
  elseif(rel MATCHES "^app/[^/]+$")
    set(layer app)
  elseif(rel MATCHES "^[^/]+$" AND NOT rel MATCHES "^\\.\\.")
    get_filename_component(name "${rel}" NAME)
    if(name IN_LIST assembly)
      set(layer assembly)
    else()
      set(layer features)
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# What a file includes: `written_out` gets each #include as written, and
# `resolved_out`, at the same place, the file of this tree it names; includes
# of system and library headers are left out of both.
function(includes_of file written_out resolved_out)
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(written_list "")
  set(resolved_list "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([\"<]([^\">]+)[\">])")
      continue()
    endif()
    set(written "${CMAKE_MATCH_1}")
    set(spelled "${CMAKE_MATCH_2}")
    set(resolved "")
    foreach(root "${dir}" "${internal_dir}")
      if(resolved STREQUAL "" AND EXISTS "${root}/${spelled}")
        get_filename_component(resolved "${root}/${spelled}" REALPATH)
      endif()
    endforeach()
    if(NOT resolved STREQUAL "")
      list(APPEND written_list "${written}")
      list(APPEND resolved_list "${resolved}")
    endif()
  endforeach()
  set(${written_out} "${written_list}" PARENT_SCOPE)
  set(${resolved_out} "${resolved_list}" PARENT_SCOPE)
endfunction()

# The transport's files that a transport header brings in, followed through
# every transport header it includes, and through theirs.
function(transport_reach header out)
  set(reached "")
  set(todo "${header}")
  while(todo)
    list(POP_FRONT todo next)
    includes_of("${next}" written resolved)
    foreach(file IN LISTS resolved)
      layer_of("${file}" layer)
      if(layer STREQUAL "transport" AND NOT file STREQUAL header AND NOT file IN_LIST reached)
        list(APPEND reached "${file}")
        list(APPEND todo "${file}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# Why `from` (a file of layer `layer`) may not include `to`; empty when it may.
function(refusal from layer to out)
  layer_of("${to}" target)
  get_filename_component(name "${to}" NAME)
  get_filename_component(fromName "${from}" NAME)
  set(why "")
  set(isTest FALSE)
  if(fromName MATCHES "_test\\.cpp$|_testutil\\.h$")
    set(isTest TRUE)
  endif()
  if("${target}" STREQUAL "" OR "${target}" STREQUAL "${layer}")
    # Another module, or the file's own layer.
  elseif(layer STREQUAL "transport")
    set(why "the transport (transport/) uses only its own headers: it knows nothing of the application state or the features")
  elseif(layer STREQUAL "app")
    set(why "the application state (app/) uses only its own headers: it knows nothing of HTTP or the features")
  elseif(layer STREQUAL "features")
    string(REPLACE ";" ", " list "${transport_interface}")
    if(target STREQUAL "transport" AND NOT name IN_LIST transport_interface
       AND NOT (isTest AND name MATCHES "_testutil\\.h$"))
      set(why "a feature reaches the transport only through its handlers' side (${list}), never the HTTP server")
    elseif(target STREQUAL "transport" AND name IN_LIST transport_interface)
      transport_reach("${to}" reached)
      foreach(file IN LISTS reached)
        get_filename_component(reachedName "${file}" NAME)
        if(why STREQUAL "" AND NOT reachedName IN_LIST transport_interface)
          string(CONCAT why "a feature reaches the transport only through its handlers' side (${list}), "
                 "never the HTTP server, and ${name} brings in transport/${reachedName}")
        endif()
      endforeach()
    elseif(target STREQUAL "assembly" AND NOT isTest)
      set(why "gui.h and routes.cpp assemble the server from the features; a feature does not use them")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files "${gui_dir}/*.h" "${gui_dir}/*.cpp")
set(failures "")
foreach(file ${files})
  layer_of("${file}" layer)
  if("${layer}" STREQUAL "")
    continue()
  endif()
  includes_of("${file}" written_list resolved_list)
  foreach(written resolved IN ZIP_LISTS written_list resolved_list)
    refusal("${file}" ${layer} "${resolved}" why)
    if(NOT why STREQUAL "")
      file(RELATIVE_PATH shown "${internal_dir}/.." "${file}")
      string(APPEND failures "  ${shown} includes ${written}: ${why}.\n")
    endif()
  endforeach()
endforeach()

if(NOT failures STREQUAL "")
  file(REMOVE "${STAMP}")
  message(FATAL_ERROR "The application server's layers are crossed:\n${failures}"
                      "A file's folder is its layer (see internal/gui/layers.cmake); move the file to the "
                      "layer it belongs to, or reach the other layer through the one that may use it.")
endif()
file(WRITE "${STAMP}" "")

# SPDX-License-Identifier: MIT
# Fails when a file of the library includes a header of a layer above its own, includes a
# "kvarutil/..." header that belongs to no layer, or when a source or header of the library's
# folder belongs to no layer; and when a program built on the library includes a header of it
# that is not public.
#   cmake -DMANIFEST=<file> -DSOURCE_DIR=<folder> -DPROJECT_DIR=<folder> -P check_layers.cmake
# MANIFEST holds a line "<layer index> <layer name> <file name>" for every file of the library,
# lowest layer first (a file made at configure time from <file name>.in is read from that), a line
# "- public <header>" for every public header and a line "- program <path>" for every file of a
# program built on the library, its path relative to PROJECT_DIR.
file(STRINGS "${MANIFEST}" lines)
set(listed "")
set(programs "")
foreach(line ${lines})
  string(REGEX MATCH "^([^ ]+) ([^ ]+) (.+)$" fields "${line}")
  set(index "${CMAKE_MATCH_1}")
  set(layer "${CMAKE_MATCH_2}")
  set(file "${CMAKE_MATCH_3}")
  if(layer STREQUAL "public")
    set("public_${file}" TRUE)
  elseif(layer STREQUAL "program")
    list(APPEND programs "${file}")
  else()
    set("index_of_${file}" ${index})
    set("layer_of_${file}" ${layer})
    list(APPEND listed ${file})
  endif()
endforeach()

# The "kvarutil/..." headers that `path` includes, in `out`.
function(included_headers path out)
  file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"kvarutil/[^\"]+\"")
  set(headers "")
  foreach(include ${includes})
    string(REGEX REPLACE "^[^\"]*\"kvarutil/([^\"]+)\".*$" "\\1" header "${include}")
    list(APPEND headers "${header}")
  endforeach()
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

set(faults "")
file(GLOB present RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h.in"
  "${SOURCE_DIR}/internal/*.h" "${SOURCE_DIR}/internal/*.h.in")
foreach(file ${present})
  string(REGEX REPLACE "\\.in$" "" file "${file}")
  if(NOT DEFINED "index_of_${file}")
    string(APPEND faults "  ${file} belongs to no layer: add it to its layer's list\n")
  endif()
endforeach()

foreach(file ${listed})
  set(path "${SOURCE_DIR}/${file}")
  if(NOT EXISTS "${path}")
    set(path "${path}.in")
  endif()
  if(NOT EXISTS "${path}")
    string(APPEND faults "  ${file} is listed in layer ${layer_of_${file}} but is not there\n")
    continue()
  endif()
  included_headers("${path}" headers)
  foreach(header ${headers})
    if(NOT DEFINED "index_of_${header}")
      string(APPEND faults "  ${file} includes kvarutil/${header}, which belongs to no layer\n")
    elseif(index_of_${header} GREATER index_of_${file})
      string(APPEND faults "  ${file} (${layer_of_${file}}) includes kvarutil/${header} "
                           "(${layer_of_${header}}), a layer above its own\n")
    endif()
  endforeach()
endforeach()

foreach(path ${programs})
  included_headers("${PROJECT_DIR}/${path}" headers)
  foreach(header ${headers})
    if(NOT public_${header})
      string(APPEND faults "  ${path} includes kvarutil/${header}, which is not a public header\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that break the library's layers:\n${faults}")
endif()

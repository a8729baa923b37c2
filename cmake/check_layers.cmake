# SPDX-License-Identifier: MIT
# Fails when a file of the library includes a header of a layer above its own, includes a
# "kvarutil/..." header that belongs to no layer, or when a source or header of the library's
# folder belongs to no layer.
#   cmake -DMANIFEST=<file> -DSOURCE_DIR=<folder> -P check_layers.cmake
# MANIFEST holds a line "<layer index> <layer name> <file name>" for every file, lowest layer
# first; a file made at configure time from <file name>.in is read from that.
file(STRINGS "${MANIFEST}" lines)
set(listed "")
foreach(line ${lines})
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 index)
  list(GET fields 1 layer)
  list(GET fields 2 file)
  set("index_of_${file}" ${index})
  set("layer_of_${file}" ${layer})
  list(APPEND listed ${file})
endforeach()

set(faults "")
file(GLOB present RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h.in")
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
  file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"kvarutil/[^\"]+\"")
  foreach(include ${includes})
    string(REGEX REPLACE "^[^\"]*\"kvarutil/([^\"]+)\".*$" "\\1" header "${include}")
    if(NOT DEFINED "index_of_${header}")
      string(APPEND faults "  ${file} includes kvarutil/${header}, which belongs to no layer\n")
    elseif(index_of_${header} GREATER index_of_${file})
      string(APPEND faults "  ${file} (${layer_of_${file}}) includes kvarutil/${header} "
                           "(${layer_of_${header}}), a layer above its own\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "The library's layers are broken:\n${faults}")
endif()

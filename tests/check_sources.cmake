# Checks a deliverable's Platform Builder sources file against what CMake
# builds for it, so that the two cannot drift:
#   cmake -DSOURCES_FILE=... -DDIRS_FILE=... -DTARGET_DIR=... -DBUILT=<target's SOURCES>
#         -DWINDOWS_ONLY=<sources a Windows DLL adds> -DWINDOWS_NAME=... -DDEF_FILE=... -P check_sources.cmake
# SOURCES must list exactly the C++ files of the Windows DLL (those CMake
# compiles here, with the Windows-only ones added off Windows), DEFFILE must
# be its .def file, TARGETNAME its name, TARGETTYPE a DLL, and the dirs file
# above must list the folder.

cmake_minimum_required(VERSION 3.25)

# The value of one macro of a sources or dirs file, as a list of words: its
# line, with the lines that a final backslash continues. Comment lines are
# skipped; paths come back with forward slashes.
function(read_macro file name out)
  file(READ "${file}" content)
  string(REPLACE "\r" "" content "${content}")
  string(REGEX REPLACE "\\\\[ \t]*\n" " " content "${content}")
  string(REPLACE "\\" "/" content "${content}")
  string(REPLACE ";" " " content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(value "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^${name}[ \t]*=(.*)$")
      set(value "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A path of the sources file as an absolute path.
function(sources_path relative base out)
  get_filename_component(absolute "${relative}" ABSOLUTE BASE_DIR "${base}")
  set(${out} "${absolute}" PARENT_SCOPE)
endfunction()

set(failures "")
get_filename_component(sources_dir "${SOURCES_FILE}" DIRECTORY)

# What CMake compiles for the Windows DLL.
set(expected "")
foreach(source IN LISTS BUILT WINDOWS_ONLY)
  if(source MATCHES "\\.(cpp|c)$")
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${TARGET_DIR}")
    list(APPEND expected "${absolute}")
  endif()
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

read_macro("${SOURCES_FILE}" SOURCES listed_relative)
set(listed "")
foreach(source IN LISTS listed_relative)
  sources_path("${source}" "${sources_dir}" absolute)
  list(APPEND listed "${absolute}")
endforeach()
list(SORT listed)

if(NOT listed STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${listed} "")
  set(extra ${listed})
  list(REMOVE_ITEM extra ${expected} "")
  string(APPEND failures "SOURCES differs from the CMake build; not listed: [${missing}]; not built: [${extra}]\n")
endif()

read_macro("${SOURCES_FILE}" DEFFILE def_relative)
sources_path("${def_relative}" "${sources_dir}" def_file)
get_filename_component(expected_def "${DEF_FILE}" ABSOLUTE)
if(NOT def_file STREQUAL expected_def)
  string(APPEND failures "DEFFILE is '${def_relative}', the build uses ${expected_def}\n")
endif()

read_macro("${SOURCES_FILE}" TARGETNAME target_name)
if(NOT target_name STREQUAL WINDOWS_NAME)
  string(APPEND failures "TARGETNAME is '${target_name}', the DLL is ${WINDOWS_NAME}\n")
endif()
read_macro("${SOURCES_FILE}" TARGETTYPE target_type)
if(NOT target_type STREQUAL "DYNLINK")
  string(APPEND failures "TARGETTYPE is '${target_type}', not DYNLINK\n")
endif()

read_macro("${DIRS_FILE}" DIRS dirs)
get_filename_component(folder "${sources_dir}" NAME)
if(NOT folder IN_LIST dirs)
  string(APPEND failures "${DIRS_FILE} does not list ${folder}\n")
endif()

if(failures)
  message(FATAL_ERROR "${SOURCES_FILE}:\n${failures}")
endif()
list(LENGTH listed count)
message(STATUS "${SOURCES_FILE}: the ${count} sources, the .def file and the name match the CMake build")

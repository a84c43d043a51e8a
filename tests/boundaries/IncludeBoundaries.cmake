# Fails when a source file includes across a layer boundary:
#   platform/         nothing of app/, move/, Beacon/ or BeaconAnalytics/
#   move/             nothing of app/, Beacon/ or BeaconAnalytics/
#   Beacon/           nothing of BeaconAnalytics/ or app/
#   BeaconAnalytics/  nothing of app/
#   app/              nothing of Beacon/Internals/ (the SDK internals), except the headers in
#                     APP_ALLOWED_INTERNAL_HEADERS
# An include is resolved against the including file's folder first (so "../x.h" counts), then
# against the source root, as the compiler's search path would.
#
#   cmake -DSOURCE_DIR=<root> [-DEXPECTED_VIOLATIONS=<file>] -P IncludeBoundaries.cmake
#
# With EXPECTED_VIOLATIONS, the run passes only when the violations found are exactly the lines of
# that file ("<file> -> <included path>"); this is how the check itself is tested.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# Internal headers the application may include today. Empty: it uses none.
set(APP_ALLOWED_INTERNAL_HEADERS "")

set(LAYERS platform Beacon BeaconAnalytics move app)
set(FORBIDDEN_platform app/ move/ Beacon/ BeaconAnalytics/)
set(FORBIDDEN_move app/ Beacon/ BeaconAnalytics/)
set(FORBIDDEN_Beacon BeaconAnalytics/ app/)
set(FORBIDDEN_BeaconAnalytics app/)
set(FORBIDDEN_app Beacon/Internals/)

set(violations "")
foreach(layer IN LISTS LAYERS)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${layer}")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${layer}/*.h"
       "${SOURCE_DIR}/${layer}/*.hpp" "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.cc")
  foreach(source IN LISTS sources)
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(folder "${SOURCE_DIR}/${source}" DIRECTORY)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      if(EXISTS "${folder}/${included}")
        get_filename_component(absolute "${folder}/${included}" ABSOLUTE)
      else()
        get_filename_component(absolute "${SOURCE_DIR}/${included}" ABSOLUTE)
      endif()
      file(RELATIVE_PATH resolved "${SOURCE_DIR}" "${absolute}")
      foreach(prefix IN LISTS FORBIDDEN_${layer})
        string(FIND "${resolved}" "${prefix}" at)
        if(NOT at EQUAL 0)
          continue()
        endif()
        if(layer STREQUAL "app" AND resolved IN_LIST APP_ALLOWED_INTERNAL_HEADERS)
          continue()
        endif()
        list(APPEND violations "${source} -> ${resolved}")
      endforeach()
    endforeach()
  endforeach()
endforeach()
list(SORT violations)

if(DEFINED EXPECTED_VIOLATIONS)
  file(STRINGS "${EXPECTED_VIOLATIONS}" expected REGEX "->")
  list(SORT expected)
  if(NOT violations STREQUAL expected)
    string(REPLACE ";" "\n  " found_text "${violations}")
    string(REPLACE ";" "\n  " expected_text "${expected}")
    message(FATAL_ERROR "The boundary check found:\n  ${found_text}\nbut should have found:\n  "
                        "${expected_text}")
  endif()
  list(LENGTH violations count)
  message(STATUS "The boundary check found the ${count} expected violations.")
  return()
endif()

if(violations)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "Includes across a layer boundary:\n  ${text}")
endif()
message(STATUS "No include crosses a layer boundary.")

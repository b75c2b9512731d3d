# The end of `cmake --workflow --preset check`: what each pass found, as
# check_pass.cmake recorded it in RECORDS (a list of files). Fails when a
# pass's runner did not end with status 0.
#
#   cmake -DRECORDS=a;b -P check_summary.cmake

cmake_minimum_required(VERSION 3.25)

set(summary "")
set(failed FALSE)
foreach(record IN LISTS RECORDS)
  if(NOT EXISTS "${record}")
    string(APPEND summary "${record}: the pass left no record\n")
    set(failed TRUE)
    continue()
  endif()
  file(READ "${record}" text)
  string(APPEND summary "${text}")
  if(text MATCHES ": exit status " AND NOT text MATCHES "\n  ")
    string(APPEND summary "  nothing found\n")
  endif()
  if(text MATCHES ": exit status ([^,]+),")
    if(NOT CMAKE_MATCH_1 STREQUAL "0")
      set(failed TRUE)
    endif()
  endif()
endforeach()
message("\n== check: what each pass found\n${summary}")
if(failed)
  message(FATAL_ERROR "a pass's runner did not end with status 0")
endif()

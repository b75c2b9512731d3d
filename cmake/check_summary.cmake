# The end of `cmake --workflow --preset check`: what each pass found, as
# check_pass.cmake recorded it in RECORDS (a list of files). Fails when a
# pass's runner did not end with status 0. With STRICT on, also fails unless
# each pass ran, passed all its tests and found nothing, which is what CI asks
# of the complete test store; a learner's check (STRICT off) only reports.
#
#   cmake -DRECORDS=a;b [-DSTRICT=ON] -P check_summary.cmake

cmake_minimum_required(VERSION 3.25)

set(summary "")
set(failed FALSE)
set(unclean "")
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
  # A clean pass is its title line alone: status 0, every test passed, no
  # line below it.
  set(clean FALSE)
  if(text MATCHES "^[^\n]*: exit status 0, ([0-9]+) of ([0-9]+) tests passed\n$")
    if(CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      set(clean TRUE)
    endif()
  endif()
  if(NOT clean)
    string(REGEX REPLACE ":[^\n]*\n.*$" "" title "${text}")
    list(APPEND unclean "${title}")
  endif()
endforeach()
message("\n== check: what each pass found\n${summary}")
if(failed)
  message(FATAL_ERROR "a pass's runner did not end with status 0")
endif()
if(STRICT AND unclean)
  list(JOIN unclean ", " passes)
  message(FATAL_ERROR "strict check: not every test passed cleanly in ${passes}")
endif()

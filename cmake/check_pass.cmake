# One pass of `cmake --workflow --preset check`: runs RUNNER --no-wait in
# FOLDER (so that ../README.txt is the repository's learner file), shows its
# output as it comes, and writes to RECORD what the pass found, for
# check_summary.cmake: its title, the runner's exit status, how many of its
# tests passed (the deep section's too, with PR1_DEEP), and each line of
# standard error that names a test or an exercise.
#
#   cmake -DTITLE=... -DRUNNER=... -DFOLDER=... -DRECORD=...
#         [-DSTORE_HOST=program] [-DVALGRIND=program] [-DTIMEOUT=seconds]
#         -P check_pass.cmake
#
# With VALGRIND, each store host runs under valgrind's memcheck: STORE_HOST
# is the host program, started through a script that this writes to FOLDER.
# A VALGRIND that is given but empty (not installed) makes the pass record
# that it did not run, and why.

cmake_minimum_required(VERSION 3.25)

set(environment "")
if(DEFINED VALGRIND)
  if(NOT VALGRIND)
    file(WRITE "${RECORD}" "${TITLE}: did not run, valgrind is not installed (Debian's valgrind)\n")
    message(STATUS "${TITLE}: did not run, valgrind is not installed")
    return()
  endif()
  set(launcher "${FOLDER}/valgrind_store_host")
  # --leak-check=no: the runner has memcheck search after each exercise, and
  # a search at exit would report the same blocks again.
  file(WRITE "${launcher}" "#!/bin/sh\n"
    "exec '${VALGRIND}' -q --tool=memcheck --track-origins=yes --leak-check=no "
    "--error-limit=no '${STORE_HOST}' \"$@\"\n")
  file(CHMOD "${launcher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND environment "PR1_STORE_HOST=${launcher}")
endif()
if(DEFINED TIMEOUT)
  list(APPEND environment "PR1_TIMEOUT=${TIMEOUT}")
endif()

message(STATUS "${TITLE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${environment} "${RUNNER}" --no-wait
  WORKING_DIRECTORY "${FOLDER}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report ECHO_OUTPUT_VARIABLE
  ERROR_VARIABLE said ECHO_ERROR_VARIABLE)

# The run's own totals, the deep section's tests among them with PR1_DEEP.
set(passed "?")
set(total "?")
if(report MATCHES "\nTotal Tests: ([0-9]+)\nPassed Tests: ([0-9]+) ")
  set(total "${CMAKE_MATCH_1}")
  set(passed "${CMAKE_MATCH_2}")
endif()
# Line by line without CMake's lists, which a report's ';', '[' and ']'
# would split or join.
set(found "")
set(rest "${said}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  # A test that was not run follows from the line of the one that ended it.
  if(line MATCHES "^((PR1|DEEP)_[A-Z0-9_]+: |warning: exercise |warning: after its last test )"
      AND NOT line MATCHES "^PR1_[A-Z0-9_]+: not run: ")
    string(APPEND found "  ${line}\n")
  endif()
endwhile()
file(WRITE "${RECORD}"
  "${TITLE}: exit status ${status}, ${passed} of ${total} tests passed\n${found}")

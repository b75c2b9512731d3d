# `cmake --install BUILD --prefix PREFIX`: the runner and the store host
# program in bin/; the grader under share/pr1_runner/ (its package, which
# carries in its sources/ the runner's sources that it builds its judge
# from, and run_autograder), its command in bin/ as a link to the package's;
# the documents in share/doc/pr1_runner/. What the grader carries is chosen
# by the grader itself (runner_cache.copy_sources), so that the installed
# copy holds exactly what it compiles and keys: so installing the grader
# needs python3, as grading does (found when installing, so that a build
# of the runner alone never looks for one). -DPR1_INSTALL_GRADER=OFF
# installs the programs and the documents alone.
include(GNUInstallDirs)
option(PR1_INSTALL_GRADER "Install pr1_grade with the runner" ON)

install(TARGETS pr1_runner pr1_store_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

if(NOT PR1_INSTALL_GRADER)
  return()
endif()

set(PR1_GRADE_DESTINATION ${CMAKE_INSTALL_DATADIR}/pr1_runner/pr1_grade)
install(DIRECTORY pr1_grade/ DESTINATION ${PR1_GRADE_DESTINATION}
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS pr1_grade/pr1_grade pr1_grade/run_autograder
  DESTINATION ${PR1_GRADE_DESTINATION})
# The sources as they are when installing, with the version in a file of
# their own; the link is relative, so a prefix moved whole still works.
install(CODE "
  find_program(pr1_python3 python3)
  if(NOT pr1_python3)
    message(FATAL_ERROR \"installing pr1_grade needs python3 (Debian's python3), as grading \"
      \"does; configure with -DPR1_INSTALL_GRADER=OFF to install the runner alone\")
  endif()
  set(pr1_grade_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PR1_GRADE_DESTINATION}\")
  file(REMOVE_RECURSE \"\${pr1_grade_folder}/sources\")
  execute_process(
    COMMAND \"\${pr1_python3}\" -B -c
      \"import sys; sys.path.insert(0, sys.argv[1]); from pr1_grade import runner_cache; runner_cache.copy_sources(sys.argv[1], sys.argv[2])\"
      \"${PROJECT_SOURCE_DIR}\" \"\${pr1_grade_folder}/sources\"
    COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS \"Installing: \${pr1_grade_folder}/sources\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(RELATIVE_PATH pr1_grade_link
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
    \"\${CMAKE_INSTALL_PREFIX}/${PR1_GRADE_DESTINATION}/pr1_grade\")
  file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pr1_grade\")
  file(CREATE_LINK \"\${pr1_grade_link}\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pr1_grade\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pr1_grade -> \${pr1_grade_link}\")
")

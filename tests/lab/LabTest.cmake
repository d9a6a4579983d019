# tmdns_add_lab_test(<name> <script.py>
#                    [LABEL lab|interop]      ctest label (default lab)
#                    [DEPENDS targets...]     binaries the script runs
#                    [TIMEOUT seconds]        default 120
#                    [AVAHI]                  uses /etc/avahi: never runs beside another AVAHI test
#                    [RESOURCE_LOCK names...] further resources held exclusively
#                    [ARGS args...])          extra command-line arguments
#
# Registers a Python test that builds its own virtual LAN with tests/lab/lab.py.
# It runs under Debian's /usr/bin/python3 with PYTHONPATH at tests/lab,
# TMDNS_BUILD_DIR at the build tree and TMDNS_BIN_<target> at each DEPENDS
# target's file (lab.binary("<target>") reads it).  Exit code 77 means skipped
# (the lab cannot be built here, for example without root).
set(TMDNS_LAB_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for lab tests")
set(TMDNS_LAB_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "tests/lab")

function(tmdns_add_lab_test name script)
  cmake_parse_arguments(L "AVAHI" "LABEL;TIMEOUT" "DEPENDS;RESOURCE_LOCK;ARGS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tmdns_add_lab_test(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT L_LABEL)
    set(L_LABEL lab)
  endif()
  if(NOT L_LABEL MATCHES "^(lab|interop)$")
    message(FATAL_ERROR "tmdns_add_lab_test(${name}): LABEL must be lab or interop")
  endif()
  if(NOT L_TIMEOUT)
    set(L_TIMEOUT 120)
  endif()
  if(NOT IS_ABSOLUTE ${script})
    set(script ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  endif()
  add_test(NAME ${name} COMMAND ${TMDNS_LAB_PYTHON} ${script} ${L_ARGS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env "TMDNS_BUILD_DIR=${CMAKE_BINARY_DIR}" "PYTHONPATH=${TMDNS_LAB_DIR}"
          "PYTHONDONTWRITEBYTECODE=1")
  foreach(t ${L_DEPENDS})
    list(APPEND env "TMDNS_BIN_${t}=$<TARGET_FILE:${t}>")
  endforeach()
  set(locks ${L_RESOURCE_LOCK})
  if(L_AVAHI)
    list(APPEND locks tmdns_etc_avahi)
  endif()
  # Lab tests check protocol timing to some tens of milliseconds: each counts as two of
  # ctest's job slots, so that a small machine does not run them crowded together.
  set_tests_properties(${name} PROPERTIES
    LABELS ${L_LABEL}
    SKIP_RETURN_CODE 77
    TIMEOUT ${L_TIMEOUT}
    PROCESSORS 2
    ENVIRONMENT "${env}")
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

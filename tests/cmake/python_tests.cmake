# How the Python tests (tests/guest, tests/process) are registered; included
# from tests/CMakeLists.txt before those directories.
#
# Every Python test gets MEBRIK_TEST_ENVIRONMENT: the harness package
# (tests/harness) and the built Python module trelvo (when there is one) on
# PYTHONPATH, no bytecode written into the source tree, and
# the build and source trees. A guest test's environment reaches the guest:
# run-in-guest.sh hands its whole exported environment on.

# The system's python3, which has python3-can (a python3 earlier on PATH may not).
find_program(MEBRIK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MEBRIK_PYTHON)
  find_program(MEBRIK_PYTHON NAMES python3 REQUIRED)
endif()

get_filename_component(MEBRIK_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(MEBRIK_TEST_ENVIRONMENT
  "PYTHONPATH=${MEBRIK_TESTS_DIR}:${TRELVO_PYTHON_DIR}"
  "PYTHONDONTWRITEBYTECODE=1"
  "MEBRIK_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "MEBRIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

# Tests that need the kernel's real SocketCAN run inside a user-mode Linux
# guest (run-in-guest.sh). They are skipped where the guest cannot boot, unless
# MEBRIK_REQUIRE_GUEST=1 is set.
set(MEBRIK_RUN_IN_GUEST ${MEBRIK_TESTS_DIR}/guest/run-in-guest.sh)

# mebrik_host_test(NAME <name> COMMAND <cmd> [ARGS...] [TIMEOUT <s>] [LABELS <label>...])
# A test on this host. Exit status 77 means skipped.
function(mebrik_host_test)
  cmake_parse_arguments(HT "" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT HT_TIMEOUT)
    set(HT_TIMEOUT 120)
  endif()
  add_test(NAME ${HT_NAME} COMMAND ${HT_COMMAND} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(${HT_NAME} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT ${HT_TIMEOUT}
    LABELS "${HT_LABELS}"
    ENVIRONMENT "${MEBRIK_TEST_ENVIRONMENT}")
endfunction()

# mebrik_guest_test(NAME <name> COMMAND <cmd> [ARGS...] [TIMEOUT <s>])
# A command run in the guest; labelled "guest" (tests may add labels).
function(mebrik_guest_test)
  cmake_parse_arguments(GT "" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT GT_TIMEOUT)
    set(GT_TIMEOUT 300)
  endif()
  add_test(NAME ${GT_NAME}
    COMMAND ${MEBRIK_RUN_IN_GUEST} ${GT_COMMAND}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(${GT_NAME} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT ${GT_TIMEOUT}
    LABELS guest
    # One guest at a time: each has one CPU, and the timing of one (reassembly
    # limits, receive rates) should not depend on another running beside it.
    RESOURCE_LOCK mebrik_guest
    ENVIRONMENT "${MEBRIK_TEST_ENVIRONMENT}")
endfunction()

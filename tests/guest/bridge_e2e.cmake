# --- The whole service end to end: mebrikd between vcan0 and the message bus --
# Peers: can-utils and python-can on the CAN side, the trelvo tool on the bus.
# Included from CMakeLists.txt in this directory (needs mebrik_guest_test).
if(NOT MEBRIK_GUEST_PYTHON)
  # The system's python3, which has python3-can (a python3 earlier on PATH may not).
  find_program(MEBRIK_GUEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT MEBRIK_GUEST_PYTHON)
    find_program(MEBRIK_GUEST_PYTHON NAMES python3 REQUIRED)
  endif()
endif()
mebrik_guest_test(NAME guest.bridge_e2e
  COMMAND ${MEBRIK_GUEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_bridge_e2e.py TIMEOUT 600)
set_tests_properties(guest.bridge_e2e PROPERTIES LABELS "guest;bridge")

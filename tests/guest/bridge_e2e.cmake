# --- The whole service end to end: mebrikd between vcan0 and the message bus --
# Peers: can-utils and python-can on the CAN side, the trelvo tool on the bus.
# Included from CMakeLists.txt in this directory.
mebrik_guest_test(NAME guest.bridge_e2e
  COMMAND ${MEBRIK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_bridge_e2e.py TIMEOUT 600)
set_tests_properties(guest.bridge_e2e PROPERTIES LABELS "guest;bridge")

# Run by `cmake --install` (install(CODE) in install.cmake): places the
# environment file and writes and installs the systemd unit, both for the
# prefix of this install, and the unit of a site's discovery server. In:
# MEBRIK_SOURCE_DIR, MEBRIK_UNIT_OUT and MEBRIK_DISCOVERY_UNIT_OUT (where the
# units are written first), FAST_DISCOVERY_SERVER (the server's program) and the destinations MEBRIK_BINDIR,
# MEBRIK_SYSCONFDIR, MEBRIK_UNITDIR and MEBRIK_DATADIR (where the server's
# settings file is), each relative to the prefix or absolute.
function(mebrik_installed_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

mebrik_installed_path(CMAKE_INSTALL_FULL_BINDIR "${MEBRIK_BINDIR}")
mebrik_installed_path(unitdir "${MEBRIK_UNITDIR}")
mebrik_installed_path(datadir "${MEBRIK_DATADIR}")
set(MEBRIK_DISCOVERY_PROFILE "${datadir}/mebrik-discovery.xml")
# A relative etc is below the prefix, except for the prefix /usr, whose etc
# is /etc (as GNUInstallDirs has it).
if(IS_ABSOLUTE "${MEBRIK_SYSCONFDIR}")
  set(sysconfdir "${MEBRIK_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/${MEBRIK_SYSCONFDIR}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${MEBRIK_SYSCONFDIR}")
endif()

set(MEBRIK_DEFAULTS_FILE "${sysconfdir}/default/mebrikd")
# An instance's own settings: <this>/<interface>.conf (none is installed).
set(MEBRIK_INSTANCE_CONF_DIR "${sysconfdir}/mebrikd")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE
  FILES "${MEBRIK_SOURCE_DIR}/dist/mebrikd.default" RENAME mebrikd)
configure_file("${MEBRIK_SOURCE_DIR}/dist/mebrikd@.service.in" "${MEBRIK_UNIT_OUT}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${MEBRIK_UNIT_OUT}")
configure_file("${MEBRIK_SOURCE_DIR}/dist/mebrik-discovery@.service.in" "${MEBRIK_DISCOVERY_UNIT_OUT}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${MEBRIK_DISCOVERY_UNIT_OUT}")

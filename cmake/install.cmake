# Installation of the service: the unit, its environment file, the manual
# pages, the documentation and examples. The components name what goes
# together (debian/*.install split the same files into the packages):
#   mebrikd        the daemon, the trelvo tool, the unit, manuals, examples
#   trelvo_runtime the shared library (libtrelvo0)
#   trelvo_dev     its headers, CMake package and interface description

# --- systemd unit and its environment file --------------------------------
if(MEBRIK_SYSTEM_INSTALL)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(MEBRIK_UNIT_DIR_PC systemd systemdsystemunitdir)
  endif()
  if(MEBRIK_UNIT_DIR_PC)
    set(MEBRIK_DEFAULT_UNIT_DIR ${MEBRIK_UNIT_DIR_PC})
  else()
    set(MEBRIK_DEFAULT_UNIT_DIR /lib/systemd/system)
  endif()
else()
  # systemd also reads units below /usr/local/lib/systemd/system.
  set(MEBRIK_DEFAULT_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(MEBRIK_SYSTEMD_UNIT_DIR ${MEBRIK_DEFAULT_UNIT_DIR} CACHE PATH "Where the systemd unit is installed")
set(MEBRIK_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/mebrikd)
# An instance's own settings: <this>/<interface>.conf (none is installed).
set(MEBRIK_INSTANCE_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/mebrikd)

configure_file(dist/mebrikd@.service.in ${CMAKE_CURRENT_BINARY_DIR}/dist/mebrikd@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dist/mebrikd@.service
  DESTINATION ${MEBRIK_SYSTEMD_UNIT_DIR} COMPONENT mebrikd)
install(FILES dist/mebrikd.default RENAME mebrikd
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT mebrikd)
# A site's discovery server (Fast DDS's, which `fastdds discovery` runs;
# Debian package fastdds-tools), one instance per server id.
set(FAST_DISCOVERY_SERVER /usr/bin/fast-discovery-server CACHE FILEPATH "Fast DDS's discovery server, for its unit")
configure_file(dist/mebrik-discovery@.service.in ${CMAKE_CURRENT_BINARY_DIR}/dist/mebrik-discovery@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dist/mebrik-discovery@.service
  DESTINATION ${MEBRIK_SYSTEMD_UNIT_DIR} COMPONENT mebrikd)

# --- manual pages, compressed as Debian keeps them ------------------------
find_program(MEBRIK_GZIP gzip REQUIRED)
function(mebrik_man source section component)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${MEBRIK_GZIP} -n -9 -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${out}
    DEPENDS ${source} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
mebrik_man(docs/man/mebrikd.8 8 mebrikd)
mebrik_man(trelvo/docs/trelvo.1 1 mebrikd)

# --- documentation and example profiles -----------------------------------
set(MEBRIK_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mebrikd)
install(FILES README.md docs/design.md DESTINATION ${MEBRIK_DOCDIR} COMPONENT mebrikd)
install(FILES security/README.md RENAME security.md DESTINATION ${MEBRIK_DOCDIR} COMPONENT mebrikd)
install(FILES config/profiles/loopback.xml config/profiles/discovery-client.xml
  config/profiles/secure.xml config/profiles/site-discovery-client.xml
  DESTINATION ${MEBRIK_DOCDIR}/examples/profiles COMPONENT mebrikd)
install(FILES dist/mebrikd-instance.conf.example dist/mebrik-discovery.conf.example
  DESTINATION ${MEBRIK_DOCDIR}/examples COMPONENT mebrikd)
install(FILES config/sysctl/90-mebrikd-can-rx.conf
  DESTINATION ${MEBRIK_DOCDIR}/examples/sysctl COMPONENT mebrikd)
install(PROGRAMS security/make-deployment.sh
  DESTINATION ${MEBRIK_DOCDIR}/examples/security COMPONENT mebrikd)

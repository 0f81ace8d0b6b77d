# Installation of the service: the unit, its environment file, the manual
# pages, the documentation and examples. The components name what goes
# together (debian/*.install split the same files into the packages):
#   mebrikd        the daemon, the trelvo tool, the unit, manuals, examples
#   trelvo_runtime the shared library (libtrelvo1)
#   trelvo_dev     its headers, CMake package and interface description

# --- systemd unit and its environment file --------------------------------
# Every destination is relative to the prefix unless it is given absolute,
# so that the prefix of `cmake --install --prefix DIR` applies to all of them.
# The unit goes below the prefix's lib/systemd/system (systemd reads
# /usr/local/lib/systemd/system and /usr/lib/systemd/system); the Debian
# build names dh_installsystemd's /lib/systemd/system (debian/rules).
set(MEBRIK_SYSTEMD_UNITDIR lib/systemd/system CACHE PATH
    "Where the systemd unit is installed (relative: below the prefix)")
# A site's discovery server (Fast DDS's, which `fastdds discovery` runs;
# Debian package fastdds-tools), one instance per server id: its unit is
# written beside mebrikd's.
set(FAST_DISCOVERY_SERVER /usr/bin/fast-discovery-server CACHE FILEPATH "Fast DDS's discovery server, for its unit")
# The unit names the program and the environment file where this install
# puts them, so both are placed at install time, for the prefix of that time.
install(CODE "
  set(MEBRIK_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(MEBRIK_UNIT_OUT \"${CMAKE_CURRENT_BINARY_DIR}/dist/install/mebrikd@.service\")
  set(MEBRIK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(MEBRIK_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(MEBRIK_UNITDIR \"${MEBRIK_SYSTEMD_UNITDIR}\")
  set(MEBRIK_DISCOVERY_UNIT_OUT \"${CMAKE_CURRENT_BINARY_DIR}/dist/install/mebrik-discovery@.service\")
  set(FAST_DISCOVERY_SERVER \"${FAST_DISCOVERY_SERVER}\")
  set(MEBRIK_DATADIR \"${CMAKE_INSTALL_DATADIR}/mebrikd\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_service.cmake\")
" COMPONENT mebrikd)

# The discovery server's own settings, which its unit names (not an example:
# the unit needs it).
install(FILES dist/mebrik-discovery.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mebrikd COMPONENT mebrikd)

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
install(FILES config/profiles/loopback.xml config/profiles/udp-only.xml config/profiles/discovery-client.xml
  config/profiles/secure.xml config/profiles/site-discovery-client.xml
  DESTINATION ${MEBRIK_DOCDIR}/examples/profiles COMPONENT mebrikd)
install(FILES dist/mebrikd-instance.conf.example dist/mebrik-discovery.conf.example
  DESTINATION ${MEBRIK_DOCDIR}/examples COMPONENT mebrikd)
install(FILES config/sysctl/90-mebrikd-can-rx.conf
  DESTINATION ${MEBRIK_DOCDIR}/examples/sysctl COMPONENT mebrikd)
install(FILES config/prometheus/prometheus.yml config/prometheus/mebrikd-rules.yml
  config/prometheus/mebrikd-rules.test.yml
  DESTINATION ${MEBRIK_DOCDIR}/examples/prometheus COMPONENT mebrikd)
install(FILES config/grafana/mebrikd.json
  DESTINATION ${MEBRIK_DOCDIR}/examples/grafana COMPONENT mebrikd)
install(PROGRAMS security/make-deployment.sh
  DESTINATION ${MEBRIK_DOCDIR}/examples/security COMPONENT mebrikd)

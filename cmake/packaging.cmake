# Installation of the service (unit, defaults, manual pages, examples) and
# the Debian packages CPack makes of it (scripts/package.sh):
#   mebrikd        the daemon, the trelvo tool, the unit, manuals, examples
#   libtrelvo0     the shared library
#   libtrelvo-dev  its headers, CMake package and interface description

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
  config/profiles/secure.xml
  DESTINATION ${MEBRIK_DOCDIR}/examples/profiles COMPONENT mebrikd)
install(FILES dist/mebrikd-instance.conf.example
  DESTINATION ${MEBRIK_DOCDIR}/examples COMPONENT mebrikd)
install(FILES config/sysctl/90-mebrikd-can-rx.conf
  DESTINATION ${MEBRIK_DOCDIR}/examples/sysctl COMPONENT mebrikd)
install(PROGRAMS security/make-deployment.sh
  DESTINATION ${MEBRIK_DOCDIR}/examples/security COMPONENT mebrikd)

# --- Debian packages --------------------------------------------------------
option(MEBRIK_DEBIAN_PACKAGE "Install what the Debian packages carry besides the program (copyright, changelog)" OFF)
if(MEBRIK_DEBIAN_PACKAGE)
  set(MEBRIK_DEBIAN_REVISION 1)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/dist/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${MEBRIK_GZIP} -n -9 -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/changelog > ${changelog}
    DEPENDS dist/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${changelog})
  foreach(pair "mebrikd;mebrikd" "trelvo_runtime;libtrelvo0" "trelvo_dev;libtrelvo-dev")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES dist/copyright ${changelog}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  configure_file(dist/conffiles.in ${CMAKE_CURRENT_BINARY_DIR}/dist/conffiles @ONLY)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME mebrikd)
  set(CPACK_PACKAGE_VENDOR "mebrikd maintainers")
  set(CPACK_PACKAGE_CONTACT "mebrikd maintainers <maintainers@users.noreply.c-seed-68546fda.example>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL mebrikd trelvo_runtime trelvo_dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${MEBRIK_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/trelvo)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # The library package gets a shlibs file and the ldconfig trigger (CPack
  # also adds maintainer scripts that run ldconfig, which lintian notes).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

  set(CPACK_DEBIAN_MEBRIKD_PACKAGE_NAME mebrikd)
  set(CPACK_DEBIAN_MEBRIKD_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_MEBRIKD_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/dist/conffiles)
  set(CPACK_DEBIAN_MEBRIKD_PACKAGE_RECOMMENDS "can-utils, fastdds-tools")
  set(CPACK_COMPONENT_MEBRIKD_DEPENDS trelvo_runtime)
  set(CPACK_COMPONENT_MEBRIKD_DESCRIPTION "bridge between a SocketCAN bus and a DDS message bus
mebrikd owns one SocketCAN raw socket and joins a publish-subscribe bus
(libtrelvo over Fast DDS) as Mebrik_Service. CAN nodes ask it for telemetry
with one-byte requests, which it answers with the latest snapshot from the
bus, and send it control data, which it forwards as commands to
Tovrel_Service. Messages longer than a frame travel as numbered segments.
.
This package has the daemon with its systemd template unit
(mebrikd@INTERFACE.service), the trelvo command-line tool and example Fast
DDS profiles.")

  set(CPACK_DEBIAN_TRELVO_RUNTIME_PACKAGE_NAME libtrelvo0)
  set(CPACK_DEBIAN_TRELVO_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_TRELVO_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_TRELVO_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/dist/triggers)
  set(CPACK_DEBIAN_TRELVO_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_COMPONENT_TRELVO_RUNTIME_DESCRIPTION "small message-bus library over Fast DDS
libtrelvo joins a DDS domain under a service name and sends and receives
addressed messages (commands, telemetry) on named topics, with a
content filter on the destination.
.
This package has the shared library.")

  set(CPACK_DEBIAN_TRELVO_DEV_PACKAGE_NAME libtrelvo-dev)
  set(CPACK_DEBIAN_TRELVO_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TRELVO_DEV_PACKAGE_DEPENDS "")
  set(CPACK_COMPONENT_TRELVO_DEV_DEPENDS trelvo_runtime)
  set(CPACK_COMPONENT_TRELVO_DEV_DESCRIPTION "small message-bus library over Fast DDS (development files)
libtrelvo joins a DDS domain under a service name and sends and receives
addressed messages (commands, telemetry) on named topics, with a
content filter on the destination.
.
This package has the headers and the CMake package (find_package(trelvo)).")
  include(CPack)
endif()

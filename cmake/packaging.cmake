# Two Debian packages from one build. kavro-server: the service with its decoder library and
# GPU probe in /usr/lib/kavro (the program folder; data lives elsewhere through --home or
# KAVRO_HOME), the console and display pages, the command in /usr/bin, the systemd unit, and
# scripts that make the `kavro` user and /var/lib/kavro. kavro: the tray window and its desktop
# entry, on top of kavro-server. A headless node installs the first alone, without Qt or fonts.
include(GNUInstallDirs)
set(KAVRO_LIBEXEC lib/kavro)
install(TARGETS kavro-server kavro-gpuprobe RUNTIME DESTINATION ${KAVRO_LIBEXEC} COMPONENT server)
install(TARGETS kavro_audio LIBRARY DESTINATION ${KAVRO_LIBEXEC} COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/console/ DESTINATION ${KAVRO_LIBEXEC}/console COMPONENT server)
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  file(CREATE_LINK ../${KAVRO_LIBEXEC}/kavro-server \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kavro-server SYMBOLIC)"
  COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavro-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/SECURITY.md
              ${PROJECT_SOURCE_DIR}/docs/scaling.md ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/settings.md
              ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION share/doc/kavro-server COMPONENT server)
set(KAVRO_COMPONENTS server)
if(TARGET kavro)
  install(TARGETS kavro RUNTIME DESTINATION ${KAVRO_LIBEXEC} COMPONENT window)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kavro-launcher.sh DESTINATION bin RENAME kavro COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavro.desktop DESTINATION share/applications COMPONENT window)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright DESTINATION share/doc/kavro COMPONENT window)
  list(APPEND KAVRO_COMPONENTS window)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KAVRO_COMPONENTS})
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VENDOR KAVRO)
set(CPACK_PACKAGE_CONTACT "KAVRO developers <kavro@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kavro-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "Local speech service for airport and airline announcements\n The HTTP service, its operator console and display pages, and its systemd unit.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
# The server's files were in the kavro package of earlier versions.
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES "kavro (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SERVER_PACKAGE_BREAKS "kavro (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME kavro)
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
  "Tray window for the KAVRO speech service\n The desktop window (zh, ja, en) over the service of the kavro-server package.")
set(CPACK_COMPONENT_WINDOW_DEPENDS server)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-noto-cjk")
include(CPack)

# The Debian package: the programs and the decoder library in /usr/lib/kavro (the program
# folder; data lives elsewhere through --home or KAVRO_HOME), commands in /usr/bin, the
# systemd unit, a desktop entry, and scripts that make the `kavro` user and /var/lib/kavro.
include(GNUInstallDirs)
set(KAVRO_LIBEXEC lib/kavro)
install(TARGETS kavro-server kavro-gpuprobe RUNTIME DESTINATION ${KAVRO_LIBEXEC})
install(TARGETS kavro_audio LIBRARY DESTINATION ${KAVRO_LIBEXEC})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/console/ DESTINATION ${KAVRO_LIBEXEC}/console)
if(TARGET kavro)
  install(TARGETS kavro RUNTIME DESTINATION ${KAVRO_LIBEXEC})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kavro-launcher.sh DESTINATION bin RENAME kavro)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavro.desktop DESTINATION share/applications)
endif()
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  file(CREATE_LINK ../${KAVRO_LIBEXEC}/kavro-server \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kavro-server SYMBOLIC)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavro-server.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/SECURITY.md
              ${PROJECT_SOURCE_DIR}/docs/scaling.md ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/settings.md
              ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION share/doc/kavro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VENDOR KAVRO)
set(CPACK_PACKAGE_CONTACT "KAVRO developers <kavro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local speech service for airport and airline announcements")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

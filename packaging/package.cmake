# Installation layout and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)
set(TARV_GEOSITE_FILE "" CACHE FILEPATH "A geosite.dat to ship with the package (optional)")

install(TARGETS tarv RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarv.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarv.sysusers DESTINATION lib/sysusers.d RENAME tarv.conf)
install(FILES ${CMAKE_SOURCE_DIR}/tarv.conf.example ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/tarv)
# The configuration file is the commented example: every default in force until the operator sets the panel.
install(FILES ${CMAKE_SOURCE_DIR}/tarv.conf.example DESTINATION /etc/tarv RENAME tarv.conf)
if(TARV_GEOSITE_FILE)
  install(FILES ${TARV_GEOSITE_FILE} DESTINATION share/tarv RENAME geosite.dat)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tarv maintainers <tarv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proxy node back end driven by a hosting panel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# conffiles: an upgrade keeps the operator's /etc/tarv/tarv.conf.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(TARV_BUILD_TESTS)
  add_test(NAME package.deb
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
endif()

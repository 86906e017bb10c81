# Installation layout and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)
set(TARV_GEOSITE_FILE "" CACHE FILEPATH "A geosite.dat to ship with the package (optional)")
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)

# The man page and the bash completion are written from the built binary's `tarv -h`, the changelog gzip'd.
add_custom_command(
  OUTPUT ${gen}/tarv.1.gz ${gen}/tarv.bash-completion ${gen}/changelog.gz
  COMMAND ${pkg}/gen-docs.sh $<TARGET_FILE:tarv> ${pkg} ${gen} ${PROJECT_VERSION}
  DEPENDS tarv ${pkg}/gen-docs.sh ${pkg}/tarv.1.in ${pkg}/tarv.bash-completion.in ${pkg}/changelog
  COMMENT "Writing the man page and bash completion from tarv -h")
add_custom_target(tarv_docs ALL DEPENDS ${gen}/tarv.1.gz ${gen}/tarv.bash-completion ${gen}/changelog.gz)

# tarv@.service is tarv.service with the instance's files, so the two never differ in anything else. A side
# file of the instance's own is used where it exists, the machine's shared (empty) one otherwise. A unit name
# cannot hold a quote, so %i cannot leave the quoted script.
file(READ ${pkg}/tarv.service unit)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
string(REPLACE "Description=tarv proxy node back end" "Description=tarv proxy node back end (%i)" unit "${unit}")
string(REGEX REPLACE "\nExecStart=[^\n]*"
       "\nExecStart=/bin/sh -c 'b=/etc/tarv/%i.blockList d=/etc/tarv/%i.dns.yml; [ -e \"$$b\" ] || b=/etc/tarv/blockList; [ -e \"$$d\" ] || d=/etc/tarv/dns.yml; exec /usr/bin/tarv -c /etc/tarv/%i.conf -b \"$$b\" -d \"$$d\"'"
       unit "${unit}")
file(WRITE ${gen}/tarv@.service
     "# systemd unit of the tarv package for one of several nodes on a machine: tarv@NAME.service runs the node\n"
     "# of /etc/tarv/NAME.conf, with /etc/tarv/NAME.blockList and /etc/tarv/NAME.dns.yml where they exist.\n"
     "# Everything else is as in tarv.service.\n"
     "${unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg}/tarv.service)

install(TARGETS tarv RUNTIME DESTINATION bin)
install(FILES ${pkg}/tarv.service ${gen}/tarv@.service DESTINATION lib/systemd/system)
install(FILES ${pkg}/tarv.sysusers DESTINATION lib/sysusers.d RENAME tarv.conf)
install(FILES ${CMAKE_SOURCE_DIR}/tarv.conf.example ${CMAKE_SOURCE_DIR}/README.md ${pkg}/copyright ${gen}/changelog.gz
        DESTINATION share/doc/tarv)
install(FILES ${pkg}/grafana-dashboard.json ${pkg}/acme-root.conf DESTINATION share/doc/tarv/examples)
install(FILES ${gen}/tarv.1.gz DESTINATION share/man/man1)
install(FILES ${gen}/tarv.bash-completion DESTINATION share/bash-completion/completions RENAME tarv)
# The configuration file is the commented example: every default in force until the operator sets the panel.
install(FILES ${CMAKE_SOURCE_DIR}/tarv.conf.example DESTINATION /etc/tarv RENAME tarv.conf)
# The side files the unit names, without rules: no "failed" line at every start.
install(FILES ${pkg}/blockList ${pkg}/dns.yml DESTINATION /etc/tarv)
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
# The packaged binary is stripped; its debug information goes into a tarv-dbgsym package beside it (CPack
# splits it out by build id, as Debian's dbgsym packages do).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# conffiles: an upgrade keeps the operator's /etc/tarv/tarv.conf and side files.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/postinst ${pkg}/prerm ${pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(TARV_BUILD_TESTS)
  add_test(NAME package.deb
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
endif()

# The Debian package (scripts/package.sh builds it): flotad and flotadctl in
# /usr/bin, the systemd unit, an example settings file kept as a conffile and
# made readable by the service's user only, and a system user created on
# install. Built with CMAKE_INSTALL_PREFIX=/usr.
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # the package needs only the two programs

install(TARGETS flotad flotadctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/flotad.service DESTINATION /lib/systemd/system)
# The template unit, one instance per staging table (flotad@flespi_2 reads
# /etc/flotad/flespi_2.env): the same unit with the instance's settings file.
file(READ ${CMAKE_SOURCE_DIR}/packaging/flotad.service FLOTAD_UNIDAD)
string(REPLACE "Description=flotad telematics report service" "Description=flotad telematics report service (%i)"
       FLOTAD_UNIDAD "${FLOTAD_UNIDAD}")
string(REPLACE "EnvironmentFile=/etc/flotad/flotad.env" "EnvironmentFile=/etc/flotad/%i.env"
       FLOTAD_UNIDAD "${FLOTAD_UNIDAD}")
file(WRITE ${CMAKE_BINARY_DIR}/flotad@.service "${FLOTAD_UNIDAD}")
install(FILES ${CMAKE_BINARY_DIR}/flotad@.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/flotad.env DESTINATION /etc/flotad
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/db/schema.sql
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian keeps changelogs and long documents compressed.
set(FLOTAD_DOC_GZ ${CMAKE_BINARY_DIR}/doc-gz)
file(MAKE_DIRECTORY ${FLOTAD_DOC_GZ})
foreach(doc packaging/changelog docs/operations.md packaging/flotad.8 packaging/flotadctl.8)
  get_filename_component(nombre ${doc} NAME)
  add_custom_command(OUTPUT ${FLOTAD_DOC_GZ}/${nombre}.gz
                     COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/${doc} > ${FLOTAD_DOC_GZ}/${nombre}.gz
                     DEPENDS ${CMAKE_SOURCE_DIR}/${doc})
  list(APPEND FLOTAD_DOCS_GZ ${FLOTAD_DOC_GZ}/${nombre}.gz)
endforeach()
add_custom_target(flotad_docs_gz DEPENDS ${FLOTAD_DOCS_GZ})  # built by scripts/package.sh
install(FILES ${FLOTAD_DOC_GZ}/changelog.gz ${FLOTAD_DOC_GZ}/operations.md.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${FLOTAD_DOC_GZ}/flotad.8.gz ${FLOTAD_DOC_GZ}/flotadctl.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flotad)
set(CPACK_PACKAGE_VERSION ${FLOTAD_FULL_VERSION})
set(CPACK_PACKAGE_CONTACT "The flotad developers <flotad@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telematics messages into fleet reports, alarms and control alerts")
set(CPACK_PACKAGE_DESCRIPTION
    "flotad reads flespi messages that a feeder stages in a MySQL table and stores\n"
    "each one once as a device report, forwards alarms and integration copies, and\n"
    "evaluates the vehicle's controls into control alerts and push notifications.\n"
    "flotadctl shows an operator what the service sees and checks the schema.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

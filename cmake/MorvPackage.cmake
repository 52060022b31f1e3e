# The Debian package (make package, or cpack in a build directory). Its dependencies are the
# runtime packages of the libraries the programs link, found by dpkg-shlibdeps. libscTDC.so.1 has
# no Debian package: the package's own simulated copy sits in a private directory that
# dpkg-shlibdeps is told about, so the vendor library adds no dependency, and on a detector host
# the vendor's installation provides it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv-tervala-ondrith)
set(CPACK_PACKAGE_VERSION ${buildMetaVersion})
set(CPACK_PACKAGE_VENDOR "morv-tervala-ondrith developers")
set(CPACK_PACKAGE_CONTACT "morv-tervala-ondrith developers <morv-tervala-ondrith@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "detector control service for a TDC detector, with its stream receiver")
set(CPACK_PACKAGE_DESCRIPTION
  "Initialises a time-to-digital-converter detector through the vendor library libscTDC.so.1,\
 serves an HTTP/JSON control interface and streams decoded events over ZeroMQ. Includes\
 morv-receive and a simulated detector library for use without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the package's staging directory: the path is relative to it. CPack adds
# --ignore-missing-info, so the private library found there adds no dependency.
string(REGEX REPLACE "^/" "" morv_staged_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${morv_staged_prefix}/${MORV_SIM_LIBDIR})
# postinst creates the service's user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# morv-receive writes its files with HDF5's bitshuffle filter (its default, -compression bslz4),
# which the library loads as a plugin: no shared-library dependency finds it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bitshuffle)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

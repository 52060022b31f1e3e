# The Debian package (make package, or cpack in a build directory). Its dependencies are the
# runtime packages of the libraries the programs link, found by dpkg-shlibdeps. libscTDC.so.1 has
# no Debian package: the package's own simulated copy sits in a private directory that
# dpkg-shlibdeps is told about, so the vendor library adds no dependency, and on a detector host
# the vendor's installation provides it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv-tervala-ondrith)

# The package version is the release followed by the commit's time and hash,
# <release>+git<yyyymmddhhmmss>.<hash> (cmake/MorvSourceVersion.cmake says why it always rises);
# the programs keep printing the release as the build set it. MORV_PACKAGE_VERSION, when set,
# takes its place.
set(MORV_PACKAGE_VERSION "" CACHE STRING "Debian package version (default: <release>+git<yyyymmddhhmmss>.<hash>)")
# Who takes the package's bug reports: the one place that names them (the changelog's signature
# follows it). The default is a placeholder; a site that ships the package sets its own.
set(MORV_PACKAGE_MAINTAINER "morv-tervala-ondrith maintainers <morv-tervala-ondrith@example.org>"
  CACHE STRING "Maintainer field of the Debian package: the name and address that take bug reports")

find_program(MORV_GIT_EXECUTABLE git)
if(MORV_GIT_EXECUTABLE AND morv_source_commit)
  execute_process(COMMAND ${MORV_GIT_EXECUTABLE} rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE morv_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${morv_git_dir}/logs/HEAD")
    # A commit or checkout configures again, so that a package built after it names it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${morv_git_dir}/logs/HEAD")
  endif()
endif()
if(MORV_PACKAGE_VERSION)
  set(morv_package_version "${MORV_PACKAGE_VERSION}")
else()
  morv_package_version("${buildMetaVersion}" ${morv_source_epoch} "${morv_source_commit}" morv_package_version)
endif()
set(CPACK_PACKAGE_VERSION "${morv_package_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${morv_package_version}")

set(CPACK_PACKAGE_VENDOR "morv-tervala-ondrith developers")
set(CPACK_PACKAGE_CONTACT "${MORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control service for a time-to-digital-converter detector")
# CPack puts the summary first and indents each line of this text by one blank; dpkg shows the
# lines as they are, so they stay below 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "morv-tervala-ondrith initialises a TDC detector through the vendor library
libscTDC.so.1, serves an HTTP/JSON control interface and streams the decoded
events over ZeroMQ. morv-receive writes the stream to HDF5 files and PNG
images. A simulated detector library is included for use without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the package's staging directory: the path is relative to it. CPack adds
# --ignore-missing-info, so the private library found there adds no dependency.
string(REGEX REPLACE "^/" "" morv_staged_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${morv_staged_prefix}/${MORV_SIM_LIBDIR})
# postinst creates the service's user with adduser. morv-receive draws its pictures in the one
# font file it names, which no shared-library dependency brings (libcairo2 comes with the
# shared-library dependencies, and is named here as well). The Python package's extension is
# built for one Python version: the one it is installed for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcairo2, fonts-dejavu-core")
if(DEFINED MORV_PYTHON_NEXT_MINOR)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", python3 (>= 3.${Python3_VERSION_MINOR}), python3 (<< 3.${MORV_PYTHON_NEXT_MINOR})")
endif()
# The Python package morv needs NumPy, and h5py to read files; the service does not. morv-receive
# writes its files with HDF5's bitshuffle filter (its default, -compression bslz4), which the
# library loads as a plugin: no shared-library dependency finds it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-numpy, python3-h5py, bitshuffle")
# Its lazy files and histograms over many files compute with Dask, on a cluster with distributed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-dask, python3-distributed")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The files Debian asks of every package: the copyright, and a changelog whose newest entry is
# this version, compressed without a time stamp.
set(morv_deb_dir ${PROJECT_BINARY_DIR}/packaging)
morv_utc_time(${morv_source_epoch} "%a, %d %b %Y %H:%M:%S +0000" morv_changelog_date)
if(morv_source_commit)
  set(morv_changelog_entry "Built from commit ${morv_source_commit}.")
else()
  set(morv_changelog_entry "Built from a source tree outside Git.")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${morv_deb_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${morv_deb_dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${morv_deb_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/cpack-project.cmake.in ${morv_deb_dir}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${morv_deb_dir}/cpack-project.cmake)

include(CPack)

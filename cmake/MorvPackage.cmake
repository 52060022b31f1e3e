# The Debian package (make package, or cpack in a build directory). Its dependencies are the
# runtime packages of the libraries the programs link, found by dpkg-shlibdeps. libscTDC.so.1 has
# no Debian package: the package's own simulated copy sits in a private directory that
# dpkg-shlibdeps is told about, so the vendor library adds no dependency, and on a detector host
# the vendor's installation provides it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv-tervala-ondrith)

# The package version is the release followed by the commit: <release>+git<count>.<hash>. The
# commit count keeps it rising along the history, so each newer build upgrades an older one with
# the same release, and the short hash names the commit. The programs keep printing the release as
# the build set it. A source tree without Git gives the release alone unless MORV_PACKAGE_VERSION
# names one (a tarball's build should set it to the version of the commit it came from).
set(MORV_PACKAGE_VERSION "" CACHE STRING "Debian package version (default: <release>+git<count>.<hash>)")
set(MORV_PACKAGE_MAINTAINER "morv-tervala-ondrith maintainers <morv-tervala-ondrith@example.org>"
  CACHE STRING "Maintainer field of the Debian package: the name and address that take bug reports")

string(STRIP "${buildMetaVersion}" morv_release)
# Debian versions start with a digit and take letters, digits and . + ~ only.
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "~" morv_release "${morv_release}")
if(NOT morv_release MATCHES "^[0-9]")
  set(morv_release "0~${morv_release}")
endif()

find_package(Git QUIET)
set(morv_commit "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE morv_commit_count RESULT_VARIABLE count_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE morv_commit RESULT_VARIABLE hash_failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE morv_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE morv_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(count_failed OR hash_failed)
    set(morv_commit "")
  elseif(EXISTS "${morv_git_dir}/logs/HEAD")
    # A commit or checkout configures again, so that a package built after it names it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${morv_git_dir}/logs/HEAD")
  endif()
endif()
if(MORV_PACKAGE_VERSION)
  set(morv_package_version "${MORV_PACKAGE_VERSION}")
elseif(morv_commit)
  set(morv_package_version "${morv_release}+git${morv_commit_count}.${morv_commit}")
else()
  set(morv_package_version "${morv_release}")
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
# postinst creates the service's user with adduser. The Python package's extension is built for
# one Python version: the one it is installed for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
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
if(morv_commit_time)
  set(morv_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${morv_commit_time}")
endif()
string(TIMESTAMP morv_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(morv_commit_time)
  set(ENV{SOURCE_DATE_EPOCH} "${morv_saved_epoch}")
endif()
if(morv_commit)
  set(morv_changelog_entry "Built from commit ${morv_commit}.")
else()
  set(morv_changelog_entry "Built from a source tree outside Git.")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${morv_deb_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${morv_deb_dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${morv_deb_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)

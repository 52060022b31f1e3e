# Install layout. The programs go to bin/; the simulated detector library goes to a directory of
# its own that the dynamic loader never searches, so that an installed service finds the vendor's
# libscTDC.so.1 through the loader, and runs on the simulator only when asked to
# (LD_LIBRARY_PATH=<prefix>/lib/morv-tervala-ondrith/sim). The installed programs carry no run
# path: CMake drops the build tree's one at install time.
include(GNUInstallDirs)

# Not the multiarch library directory: a private directory of the package's own, the same path
# whatever the prefix.
set(MORV_SIM_LIBDIR lib/morv-tervala-ondrith/sim)
set(MORV_DATADIR ${CMAKE_INSTALL_DATADIR}/morv-tervala-ondrith)

install(TARGETS morv-tervala-ondrith morv-receive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The soname link only: nothing links against the simulator after installation.
install(TARGETS scTDC LIBRARY DESTINATION ${MORV_SIM_LIBDIR} NAMELINK_SKIP)

install(FILES ${PROJECT_SOURCE_DIR}/examples/simulator.ini DESTINATION ${MORV_DATADIR}/examples)
# The user's guide keeps the source tree's layout (README.md beside docs/), so that its links work
# installed too; the engineering notes in docs/engineering/ are for developers and stay out.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB morv_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.yaml
  ${PROJECT_SOURCE_DIR}/docs/*.yml ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${morv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# Man pages, compressed as Debian has them, without a time stamp.
foreach(page morv-tervala-ondrith.1 morv-receive.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page} ${PROJECT_BINARY_DIR}/packaging/man/${page} COPYONLY)
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/man/${page} COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The Python package (python/) installs with rules of its own, next to these.

# systemd looks for units below <prefix>/lib/systemd/system for both /usr and /usr/local. The
# unit's paths follow the prefix given at install time (cmake --install --prefix, or the package's
# /usr), so it is written then; configuration lives in /etc for /usr, else in <prefix>/etc.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(MORV_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(MORV_DATADIR \"\${prefix}/${MORV_DATADIR}\")
  set(MORV_DOCDIR \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\")
  set(MORV_SYSCONFDIR \"\${prefix}/etc\")
  if(prefix STREQUAL \"/usr\")
    set(MORV_SYSCONFDIR /etc)
  endif()
  # One scratch copy per destination, so that installs side by side do not share it.
  string(MD5 destination \"\$ENV{DESTDIR}\${prefix}\")
  set(unit \"${PROJECT_BINARY_DIR}/packaging/install/\${destination}/morv-tervala-ondrith.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/morv-tervala-ondrith.service.in\" \"\${unit}\" @ONLY)
  file(INSTALL \"\${unit}\" DESTINATION \"\${prefix}/lib/systemd/system\")
")

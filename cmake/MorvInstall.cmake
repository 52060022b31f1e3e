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
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB morv_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.yaml)
install(FILES ${morv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# systemd looks for units below <prefix>/lib/systemd/system for both /usr and /usr/local.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/morv-tervala-ondrith.service
  DESTINATION lib/systemd/system)

# Debian's hardening build flags (dpkg-buildflags with hardening=+all: fortified libc calls, the
# strong stack protector, format-string errors, full RELRO with immediate binding, PIE) for every
# target, so that what the tests and benchmarks exercise is what the package ships. The
# optimisation level and debug information stay the build type's. Sanitizer and fuzz builds, and
# unoptimised builds (where _FORTIFY_SOURCE warns), go without.
option(MORV_HARDENING "build with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(MORV_DPKG_BUILDFLAGS dpkg-buildflags)

if(MORV_HARDENING AND MORV_DPKG_BUILDFLAGS AND NOT MORV_SANITIZE AND NOT MORV_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  function(morv_buildflags name out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${MORV_DPKG_BUILDFLAGS} --get ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  morv_buildflags(CPPFLAGS cppflags)
  morv_buildflags(CXXFLAGS cxxflags)
  morv_buildflags(LDFLAGS ldflags)
  # Debian gives C the same compiler flags as C++.
  add_compile_options(${cppflags} ${cxxflags})
  add_link_options(${ldflags})
  message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${ldflags}")
  set(MORV_HARDENED ON)
endif()

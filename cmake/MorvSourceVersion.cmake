# The time and the commit a source tree stands for, and the Debian package version made of them.
# Included by the build, and run as a script to print the version of any tree:
#
#   cmake -DSOURCE=<tree> [-DRELEASE=0.0.1] -P cmake/MorvSourceVersion.cmake
#
# The version is <release>+git<yyyymmddhhmmss>.<hash>: the commit's time to the second, in UTC,
# and the first 7 digits of its hash. A full clone, a shallow clone and a fresh checkout of one
# commit give the same version, and dpkg compares the digits as one number, so a later commit
# sorts above an earlier one, and above every <release>+git<count>.<hash> of the commit counts
# used before (a count is far below 19700101000000). A tree without Git of its own (a tarball)
# gives <release>+git<yyyymmddhhmmss>, without a hash, from SOURCE_DATE_EPOCH when it is set, else
# from its newest file; `git archive` gives every file the commit's time, so such a tarball
# sorts with its commit (just below a build from Git of the same commit).

# morv_source_epoch(<tree> <out-epoch> <out-commit>): the seconds since the epoch the tree stands
# for and its commit's short hash (empty for a tree without Git of its own).
function(morv_source_epoch tree out_epoch out_commit)
  set(epoch "")
  set(commit "")
  find_program(MORV_GIT_EXECUTABLE git)
  if(MORV_GIT_EXECUTABLE)
    # Only the tree's own repository counts, not one that happens to hold the unpacked tarball.
    execute_process(COMMAND ${MORV_GIT_EXECUTABLE} rev-parse --show-toplevel WORKING_DIRECTORY ${tree}
      OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${tree}" tree_real)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND top STREQUAL tree_real)
      execute_process(COMMAND ${MORV_GIT_EXECUTABLE} log -1 --format=%ct:%H HEAD WORKING_DIRECTORY ${tree}
        OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A fixed length: `rev-parse --short` lengthens the hash where the clone holds more objects.
      if(NOT failed AND head MATCHES "^([0-9]+):([0-9a-f]+)$")
        set(epoch ${CMAKE_MATCH_1})
        string(SUBSTRING "${CMAKE_MATCH_2}" 0 7 commit)
      endif()
    endif()
  endif()
  if(epoch STREQUAL "" AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(epoch STREQUAL "")
    # The newest file, build folders (those holding a CMakeCache.txt) and byte code aside.
    set(epoch 0)
    file(GLOB entries LIST_DIRECTORIES true "${tree}/*")
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY "${entry}")
        if(EXISTS "${entry}/CMakeCache.txt" OR entry MATCHES "/\\.git$")
          continue()
        endif()
        file(GLOB_RECURSE files "${entry}/*")
      else()
        set(files "${entry}")
      endif()
      foreach(f IN LISTS files)
        if(f MATCHES "/__pycache__/")
          continue()
        endif()
        file(TIMESTAMP "${f}" seconds "%s" UTC)
        if(seconds GREATER epoch)
          set(epoch ${seconds})
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out_epoch} ${epoch} PARENT_SCOPE)
  set(${out_commit} "${commit}" PARENT_SCOPE)
endfunction()

# morv_utc_time(<epoch> <format> <out>): the epoch's time in UTC in string(TIMESTAMP)'s format.
function(morv_utc_time epoch format out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP text "${format}" UTC)
  if(DEFINED saved)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# morv_package_version(<release> <epoch> <commit> <out>): the Debian version of the release built
# from that time and commit.
function(morv_package_version release epoch commit out)
  string(STRIP "${release}" release)
  # Debian versions start with a digit and take letters, digits and . + ~ only.
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "~" release "${release}")
  if(NOT release MATCHES "^[0-9]")
    set(release "0~${release}")
  endif()
  morv_utc_time(${epoch} "%Y%m%d%H%M%S" stamp)
  set(version "${release}+git${stamp}")
  if(commit)
    string(APPEND version ".${commit}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=<tree> [-DRELEASE=<release>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(NOT DEFINED RELEASE)
    set(RELEASE 0.0.1)
  endif()
  morv_source_epoch("${SOURCE}" epoch commit)
  morv_package_version("${RELEASE}" ${epoch} "${commit}" version)
  # The standard output, not message()'s standard error.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
endif()

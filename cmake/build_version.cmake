# The version of one build, in one place: the release version of project() for a build of the
# release's tagged commit (tag v<release> or <release>) or of a tree without git (a source
# tarball); for any other commit the release version followed by
# "+git<commit date>.<commit time>.<short commit>" (UTC), which Debian sorts after the release
# and after every earlier commit's build, so that installing a newer build's package upgrades.
#
# Included from CMakeLists.txt it only defines orvane_build_version(). Run as a script
# (cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DRELEASE_VERSION=... -P build_version.cmake) at
# each build, it writes the files that carry the version; each is rewritten only when its text
# changes, so a new commit recompiles one small file and relinks, and nothing else.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# orvane_build_version(<out variable> <source dir> <release version>)
function(orvane_build_version out source_dir release)
  set(${out} ${release} PARENT_SCOPE)
  find_program(ORVANE_GIT git)
  if(NOT ORVANE_GIT)
    return()
  endif()
  # safe.directory: a build by another user than the clone's owner (root packaging a
  # developer's clone) reads the clone's version too, instead of falling back to the release.
  set(git ${ORVANE_GIT} -c safe.directory=* -C ${source_dir})
  execute_process(COMMAND ${git} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed OR commit STREQUAL "")
    return()  # not a git tree: a source tarball builds the release version
  endif()
  execute_process(COMMAND ${git} tag --points-at HEAD
                  OUTPUT_VARIABLE tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" tags "${tags}")
  if("v${release}" IN_LIST tags OR "${release}" IN_LIST tags)
    return()
  endif()
  # The committer date, in UTC: the same commit gives the same version on every machine.
  set(ENV{TZ} UTC)
  execute_process(COMMAND ${git} log -1 --format=%cd --date=format-local:%Y%m%d.%H%M%S HEAD
                  OUTPUT_VARIABLE when RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed OR NOT when MATCHES "^[0-9]+\\.[0-9]+$")
    return()
  endif()
  set(${out} "${release}+git${when}.${commit}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE_DIR)
  orvane_build_version(ORVANE_BUILD_VERSION ${SOURCE_DIR} ${RELEASE_VERSION})
  # configure_file leaves a file whose text is unchanged untouched.
  file(CONFIGURE OUTPUT ${BINARY_DIR}/build_version/build_version.cpp CONTENT
"// Written by cmake/build_version.cmake at each build.
#include \"runtime/build_version.h\"

namespace core {
const char* buildVersion() { return \"@ORVANE_BUILD_VERSION@\"; }
}  // namespace core
" @ONLY)
  file(CONFIGURE OUTPUT ${BINARY_DIR}/build_version/build_version.txt
       CONTENT "@ORVANE_BUILD_VERSION@\n" @ONLY)
  set(PROJECT_VERSION ${ORVANE_BUILD_VERSION})
  configure_file(${SOURCE_DIR}/packaging/debian/changelog.in ${BINARY_DIR}/packaging/changelog
                 @ONLY)
endif()

# Writes one manual page at build time (from cmake/packaging.cmake):
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<the program> -DINCLUDE=<its .h2m>
#         -DVERSION_FILE=<build_version.txt> -DPAGE=<page.8> -P man_page.cmake
# The page's footer carries the build's version, the one --version shows and the package is
# named with (cmake/build_version.cmake writes it at each build), read here when the page is
# made rather than when CMake configured. Leaves PAGE.gz.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 1)
if(NOT version MATCHES "^[0-9]")
  message(FATAL_ERROR "no build version in ${VERSION_FILE}")
endif()
get_filename_component(name ${PROGRAM} NAME)
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=8
          "--version-string=${name} ${version}" --include=${INCLUDE} --output=${PAGE} ${PROGRAM}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${failed}")
endif()
# -n: no name or time stamp in the archive, so that the same page packs the same.
execute_process(COMMAND ${GZIP} -9nf ${PAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${PAGE}: ${failed}")
endif()

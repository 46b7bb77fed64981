# Writes one manual page at build time (from cmake/packaging.cmake):
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<the program> -DINCLUDE=<its .h2m>
#         -DVERSION_FILE=<build_version.txt> -DPAGE=<page.8> -P man_page.cmake
# The build's version (cmake/build_version.cmake writes it at each build, the one --version
# shows and the package is named with) is read here when the page is made rather than when
# CMake configured. The page's footer names the release alone ("orvane 1.34.7"): the footer
# shares one line with the date and the page's name, and a build's version
# ("1.34.7+git20261216.215015.1a2b3c4") would run into them on an 80-column terminal. The whole
# version is said in a VERSION section before SEE ALSO. Leaves PAGE.gz.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 1)
if(NOT version MATCHES "^[0-9]")
  message(FATAL_ERROR "no build version in ${VERSION_FILE}")
endif()
string(REGEX REPLACE "[+~].*" "" release "${version}")
get_filename_component(name ${PROGRAM} NAME)
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=8
          "--version-string=${name} ${version}" "--source=orvane ${release}"
          --include=${INCLUDE} --output=${PAGE} ${PROGRAM}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${failed}")
endif()

file(READ ${PAGE} text)
string(FIND "${text}" "\n.SH \"SEE ALSO\"\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE}: no SEE ALSO section to put the VERSION section before")
endif()
# roff: a hyphen in the version is a plain hyphen (\-), as in the rest of the page.
string(REPLACE "-" "\\-" roff_version "${version}")
string(REPLACE "-" "\\-" roff_name "${name}")
string(CONCAT section "\n.SH VERSION\n"
              "This page describes\n.B ${roff_name}\n${roff_version},\n"
              "the version that\n.B ${roff_name} \\-\\-version\nshows and the package carries.")
string(SUBSTRING "${text}" 0 ${at} before)
string(SUBSTRING "${text}" ${at} -1 after)
# An entry's tag (.TP) stands on a line of its own, whatever its length: a tag shorter than the
# indent ("--help") would otherwise run into its description.
string(REGEX REPLACE "\n\\.TP\n([^\n]*)\n" "\n.TP\n\\1\n.br\n" text "${before}${section}${after}")
file(WRITE ${PAGE} "${text}")

# -n: no name or time stamp in the archive, so that the same page packs the same.
execute_process(COMMAND ${GZIP} -9nf ${PAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${PAGE}: ${failed}")
endif()

# Writes OUTPUT: PRODUCT's notices, one section per "NAME=PACKAGE" of RECORDS (| between them),
# each the package's copyright file as Debian installs it (DOC_DIR/<package>/copyright), with the
# package's version.
#   cmake -DOUTPUT=... -DRECORDS=... -DDOC_DIR=... -DPRODUCT=... -P WriteNotices.cmake
string(REPLACE "|" ";" records "${RECORDS}")
set(names "")
set(sections "")
foreach(record IN LISTS records)
  string(REGEX MATCH "^([^=]*)=(.*)$" matched "${record}")
  set(name "${CMAKE_MATCH_1}")
  set(package "${CMAKE_MATCH_2}")
  set(copyright "${DOC_DIR}/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "THIRD_PARTY_NOTICES: ${copyright} (the notice of ${name}) is missing; install ${package}")
  endif()
  execute_process(COMMAND dpkg-query -W -f=\${Version} "${package}"
                  OUTPUT_VARIABLE version RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT version)
    set(version "version unknown")
  endif()
  file(READ "${copyright}" text)
  string(APPEND names "  ${name} (Debian package ${package} ${version})\n")
  string(APPEND sections "\n================================================================================\n"
                         "${name}\nfrom the Debian package ${package} ${version}, file debian/copyright\n"
                         "================================================================================\n\n${text}")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "Third-party notices of ${PRODUCT}\n\n"
     "These files are built from, link or carry inside them the following software, whose\n"
     "licences and copyright notices follow, as the Debian packages they were built from give them:\n\n"
     "${names}${sections}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

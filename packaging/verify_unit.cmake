# ctest script: runs systemd-analyze verify on the configured unit, with
# ExecStart pointed at the freshly built daemon (verify requires the program
# to exist) and the manual pages of the source tree on MANPATH (verify runs
# man for every Documentation=man: entry), and fails on any complaint about
# the unit.
#   cmake -DANALYZE=... -DUNIT=... -DEVENTRELAY=... -DMANPAGES=<dir of x.N> -P verify_unit.cmake
file(READ "${UNIT}" text)
foreach(required "Type=notify" "Restart=on-failure" "CapabilityBoundingSet=CAP_NET_ADMIN CAP_CHOWN\n")
  string(FIND "${text}" "${required}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "unit lacks \"${required}\"")
  endif()
endforeach()
string(REGEX REPLACE "ExecStart=[^\n]*" "ExecStart=${EVENTRELAY}" text "${text}")
string(RANDOM LENGTH 8 tag)
set(dir "/tmp/evr-unit-${tag}")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/eventrelay.service" "${text}")
file(GLOB pages "${MANPAGES}/*.[1-8]")
foreach(page ${pages})
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section "${page}")
  file(COPY "${page}" DESTINATION "${dir}/man/man${section}")
endforeach()
set(ENV{MANPATH} "${dir}/man")
execute_process(COMMAND "${ANALYZE}" verify "${dir}/eventrelay.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${dir}")
# Only lines that name our unit count: verify also reports on the host's own
# units it has to load (for example the ones named in After=).
string(REGEX MATCHALL "[^\n]*eventrelay\\.service[^\n]*" ours "${err}\n${out}")
if(NOT rc EQUAL 0 OR ours)
  message(FATAL_ERROR "systemd-analyze verify failed (${rc}):\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: ok\n${err}")

# Script mode (cmake -P): runs the plugin under callgrind, as the agent
# starts it, and writes the names of the functions that ran, one per line,
# to OUT. The plugin is then linked with those functions placed together
# (lld's --symbol-ordering-file): a start touches a few dozen pages of code
# instead of one here and one there across its 10 MB, and on these virtual
# machines every page first touched costs.
#
# First a request for a path it does not serve (what every start runs),
# then one that dials the reporting service over TLS and streams to it (a
# query log read, against devkit-receiver with a certificate made here):
# what every action adds to the start. The second's functions follow the
# first's. Should the second run fail, the order holds the first's alone.
#
#   cmake -DPLUGIN=... -DVALGRIND=... -DRECEIVER=... -DOPENSSL=... -DWORK=dir -DOUT=file -P StartupOrder.cmake
foreach(v PLUGIN VALGRIND RECEIVER OPENSSL WORK OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "StartupOrder.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# The configuration and services file a start reads; nothing is listened to
# or dialled on this path.
set(config [=[{
  "pluginPath": {"sql": "/plugin/sql", "test_new_connection": "/plugin/test_new_connection",
                 "test_existing_connection": "/plugin/test_existing_connection", "add_service": "/plugin/add_service",
                 "read_services": "/plugin/read_services", "update_service": "/plugin/update_service",
                 "remove_service": "/plugin/remove_service", "read_log": "/plugin/read_log"},
  "serviceConfigFile": {"path": "services.json"},
  "dbLog": {"logsDirPath": "querylog", "keepLogFiles": 10, "maxFileSizeKB": 1024, "defaultRecordsCount": 2},
  "gRPCSettings": {"serverURL": "localhost:1", "maxChunkSizeKB": 64, "keepAlive": "10s"},
  "tls": {"skipVerify": false, "srv": "localhost"},
  "requestTimeout": {"duration": "30ms"},
  "namedPipes": {"brokerPath": "/agent/broker", "userAgent": "build", "ttlSeconds": 5},
  "logSettings": {"logLevel": "debug"}
}
]=])
file(WRITE "${WORK}/config.json" "${config}")
file(WRITE "${WORK}/services.json" "{}")
file(WRITE "${WORK}/request" "POST /plugin/nothing HTTP/1.1\r\nHost: agent\r\nContent-Length: 0\r\n\r\n")

# Runs the plugin under callgrind in `dir` (config.json, services.json and
# request there) into dir/callgrind.out; `failure` is empty when it answered
# with `status`, and says what happened otherwise.
function(tw_record dir status failure)
  execute_process(
    COMMAND "${VALGRIND}" --tool=callgrind --demangle=no "--callgrind-out-file=${dir}/callgrind.out"
            "${PLUGIN}" config.json agent.log "${dir}/no-pipe"
    WORKING_DIRECTORY "${dir}"
    INPUT_FILE "${dir}/request"
    OUTPUT_VARIABLE answer
    ERROR_VARIABLE errors
    RESULT_VARIABLE exit)
  if(exit EQUAL 0 AND answer MATCHES "^HTTP/1.1 ${status} ")
    set(${failure} "" PARENT_SCOPE)
  else()
    set(${failure} "the plugin under callgrind exited with ${exit}, answering:\n${answer}\n${errors}" PARENT_SCOPE)
  endif()
endfunction()

tw_record("${WORK}" 404 failed)
if(failed)
  message(FATAL_ERROR "recording the start-up functions: ${failed}")
endif()

# The functions a callgrind output names: each once, where its number first
# appears.
function(tw_functions_ran file outvar)
  file(STRINGS "${file}" names REGEX "^c?fn=\\([0-9]+\\) ")
  list(TRANSFORM names REPLACE "^c?fn=\\([0-9]+\\) " "")
  list(FILTER names EXCLUDE REGEX "^0x|^\\(")
  list(REMOVE_DUPLICATES names)
  set(${outvar} "${names}" PARENT_SCOPE)
endfunction()
tw_functions_ran("${WORK}/callgrind.out" names)
list(LENGTH names count)
if(count LESS 100)
  message(FATAL_ERROR "recording the start-up functions: only ${count} named in ${WORK}/callgrind.out")
endif()

# The dial. The receiver ends itself after two minutes, should this script
# be stopped before it does.
set(dial "${WORK}/dial")
file(MAKE_DIRECTORY "${dial}/querylog")
set(dial_failed "")
execute_process(
  COMMAND "${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem
          -out cert.pem -subj /CN=localhost -days 1
  WORKING_DIRECTORY "${dial}" OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(dial_failed "a certificate could not be made: ${errors}")
else()
  execute_process(
    COMMAND sh -c "timeout 120 \"$0\" --cert cert.pem --key key.pem --listen 127.0.0.1:0 --count-only >receiver.out 2>receiver.err & echo $!"
            "${RECEIVER}"
    WORKING_DIRECTORY "${dial}" OUTPUT_VARIABLE receiver_pid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  set(address "")
  foreach(i RANGE 100)
    if(EXISTS "${dial}/receiver.out")
      file(STRINGS "${dial}/receiver.out" listening REGEX "^listening on ")
      if(listening)
        string(REGEX REPLACE "^listening on " "" address "${listening}")
        break()
      endif()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
  endforeach()
  if(address STREQUAL "")
    file(READ "${dial}/receiver.err" errors)
    string(STRIP "${errors}" errors)
    set(dial_failed "devkit-receiver did not start: ${errors}")
  else()
    string(REPLACE [=["serverURL": "localhost:1"]=] "\"serverURL\": \"${address}\"" dial_config "${config}")
    string(REPLACE [=["skipVerify": false]=] [=["skipVerify": true]=] dial_config "${dial_config}")
    file(WRITE "${dial}/config.json" "${dial_config}")
    file(WRITE "${dial}/services.json" "{}")
    # {"count":0,"sessionID":"127.0.0.1_build"}
    set(body "eyJjb3VudCI6MCwic2Vzc2lvbklEIjoiMTI3LjAuMC4xX2J1aWxkIn0=")
    file(WRITE "${dial}/request"
         "POST /plugin/read_log HTTP/1.1\r\nHost: agent\r\nContent-Length: 56\r\n\r\n${body}")
    tw_record("${dial}" 200 dial_failed)
  endif()
  if(receiver_pid MATCHES "^[0-9]+$")
    execute_process(COMMAND kill "${receiver_pid}" OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
if(dial_failed STREQUAL "")
  tw_functions_ran("${dial}/callgrind.out" dial_names)
  list(APPEND names ${dial_names})
  list(REMOVE_DUPLICATES names)
else()
  message(WARNING "recording the start-up functions of a request that dials: ${dial_failed}; "
                  "the order holds those of a start alone")
endif()

list(JOIN names "\n" text)
file(WRITE "${OUT}" "${text}\n")

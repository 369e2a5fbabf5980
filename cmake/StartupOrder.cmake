# Script mode (cmake -P): runs the plugin once under callgrind, as the agent
# starts it for a path it does not serve, and writes the names of the
# functions that ran, one per line, to OUT. The plugin is then linked with
# those functions placed together (lld's --symbol-ordering-file): a start
# touches a few dozen pages of code instead of one here and one there across
# its 10 MB, and on these virtual machines every page first touched costs.
#
#   cmake -DPLUGIN=... -DVALGRIND=... -DWORK=dir -DOUT=file -P StartupOrder.cmake
foreach(v PLUGIN VALGRIND WORK OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "StartupOrder.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# The configuration and services file a start reads; nothing is listened to
# or dialled on this path.
file(WRITE "${WORK}/config.json" [=[{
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
file(WRITE "${WORK}/services.json" "{}")
file(WRITE "${WORK}/request" "POST /plugin/nothing HTTP/1.1\r\nHost: agent\r\nContent-Length: 0\r\n\r\n")

execute_process(
  COMMAND "${VALGRIND}" --tool=callgrind --demangle=no "--callgrind-out-file=${WORK}/callgrind.out"
          "${PLUGIN}" config.json agent.log "${WORK}/no-pipe"
  WORKING_DIRECTORY "${WORK}"
  INPUT_FILE "${WORK}/request"
  OUTPUT_VARIABLE answer
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT answer MATCHES "^HTTP/1.1 404 ")
  message(FATAL_ERROR "recording the start-up functions: the plugin under callgrind exited with ${status}, "
                      "answering:\n${answer}\n${errors}")
endif()

# Callgrind names each function once, where its number first appears.
file(STRINGS "${WORK}/callgrind.out" names REGEX "^c?fn=\\([0-9]+\\) ")
list(TRANSFORM names REPLACE "^c?fn=\\([0-9]+\\) " "")
list(FILTER names EXCLUDE REGEX "^0x|^\\(")
list(REMOVE_DUPLICATES names)
list(LENGTH names count)
if(count LESS 100)
  message(FATAL_ERROR "recording the start-up functions: only ${count} named in ${WORK}/callgrind.out")
endif()
list(JOIN names "\n" text)
file(WRITE "${OUT}" "${text}\n")

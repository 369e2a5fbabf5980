#pragma once
// The program's version and names, in one place: the version record
// (metadata.cpp) and the Windows version resource (version.rc) are both
// made from them. Plain definitions, as the resource compiler reads this
// file too.

#define TW_VERSION_MAJOR 1
#define TW_VERSION_MINOR 0
#define TW_VERSION_PATCH 352
#define TW_VERSION_BUILD 0
#define TW_FILE_VERSION_TEXT "1.0.352.0"
#define TW_PRODUCT_VERSION_TEXT "1.0.352"

#define TW_ORIGINAL_FILENAME "tarnwell_agent_plugin.exe"
#define TW_PRODUCT_NAME "Tarnwell Agent Plugin"
#define TW_COPYRIGHT "Copyright 2021 Tarnwell"
#define TW_FILE_DESCRIPTION                                                                                     \
  "answers one agent request: an HTTP/1.1 request on standard input, the answer on standard output. "          \
  "Arguments: CONFIG (default tarnwell_agent_plugin_cfg.json) LOGFILE [PIPE, default "                         \
  "\\\\.\\pipe\\decipher-service-channel]. Example: tarnwell_agent_plugin cfg.json plugin.log "                 \
  "'\\\\.\\pipe\\tw-demo' < request.http"
// An application (VFT_APP).
#define TW_FILE_TYPE_TEXT "01"

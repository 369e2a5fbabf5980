// The listener serving one request read from arbitrary bytes, with the route
// table the plugin builds from its configuration (the eight actions, in
// table order, under their usual paths). Whatever arrives, exactly one
// response goes out, in one write.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "listener/listener.h"
#include "tests/support/memory_streams.h"

namespace {

std::vector<protocol::Route> RouteTable() {
  static const char* const kActions[] = {"sql",         "test_new_connection", "test_existing_connection",
                                         "add_service", "read_services",       "update_service",
                                         "remove_service", "read_log"};
  std::vector<protocol::Route> routes;
  for (const char* action : kActions) {
    routes.push_back({std::string("/tarnwell/") + action, [action](protocol::Request& r) -> support::Result<protocol::Response> {
                        // As the handlers do: the body first, its failure is the answer.
                        auto body = r.ReadBody();
                        if (!body) return support::Fail(body.error());
                        return protocol::CreateSuccessResponse(action, "/tarnwell/data", "true", 200,
                                                               r.Headers.GetKeyValue(protocol::HeaderRequestID));
                      }});
  }
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static logging::Discard log;
  auto reader = std::make_shared<testkit::StringReader>(std::string(fuzz::Text(data, size)));
  auto writer = std::make_shared<testkit::RecordingWriter>();
  {
    // The wait is long enough never to end before a read from memory does.
    listener::Server server(RouteTable(), std::chrono::seconds(60), reader, writer, log);
    server.Process();
  }
  FUZZ_CHECK(writer->Calls() == 1, "exactly one response, in one write");
  FUZZ_CHECK(writer->Text().starts_with("HTTP/1.1 "), "a status line first");
  return 0;
}

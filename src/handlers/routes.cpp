#include "handlers/routes.h"

namespace handlers {

std::vector<protocol::Route> Routes(const config::PluginPath&, const Collaborators&) {
  // The actions register here once they exist; until then every path is
  // answered as unknown.
  return {};
}

}  // namespace handlers

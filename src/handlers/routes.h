#pragma once
// The route table: which handler serves which configured path.

#include <vector>

#include "config/config.h"
#include "handlers/collaborators.h"
#include "protocol/model.h"

namespace handlers {

// The routes in table order (the first matching template wins). The
// collaborators must outlive the routes.
std::vector<protocol::Route> Routes(const config::PluginPath& paths, const Collaborators& with);

}  // namespace handlers

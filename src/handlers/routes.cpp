/*
 * Ties each configured path to the handler method that serves it. Each handler is built once from
 * the collaborators, and related paths, such as the two connection tests or the four service
 * actions, reach the same object.
 */
#include "handlers/routes.h"

#include <memory>

#include "handlers/read_log.h"
#include "handlers/service_registry.h"
#include "handlers/sql.h"
#include "handlers/test_connection.h"

namespace handlers {

std::vector<protocol::Route> Routes(const config::PluginPath& paths, const Collaborators& with) {
  // The routes share the handler objects; they live as long as the routes.
  auto sql = std::make_shared<SQLHandler>(with);
  auto test = std::make_shared<TestConnectionHandler>(with);
  auto svc = std::make_shared<ServiceHandler>(with);
  auto readLog = std::make_shared<ReadLogHandler>(with);
  // The vector copies its entries out of the braced list, so the lambdas must be copyable. A
  // shared_ptr capture allows that, and each copy still points to the same handler; a unique_ptr
  // would not compile.
  return {
      {paths.SQL, [sql](protocol::Request& r) { return sql->HandleSQL(r); }},
      {paths.TestNewConnection, [test](protocol::Request& r) { return test->HandleTestNewConnection(r); }},
      {paths.TestExistingConnection, [test](protocol::Request& r) { return test->HandleTestExistingConnection(r); }},
      {paths.AddService, [svc](protocol::Request& r) { return svc->HandleAddService(r); }},
      {paths.ReadServices, [svc](protocol::Request& r) { return svc->HandleReadServices(r); }},
      {paths.UpdateService, [svc](protocol::Request& r) { return svc->HandleUpdateService(r); }},
      {paths.RemoveService, [svc](protocol::Request& r) { return svc->HandleRemoveService(r); }},
      {paths.ReadLog, [readLog](protocol::Request& r) { return readLog->HandleReadLog(r); }},
  };
}

}  // namespace handlers

/*
 * Prepares a plugin run, carries it out in a throwaway directory and turns what it left into text
 * that tests can compare. Peers::Start makes the keys, a certificate and two helper processes,
 * which later runs share. Serve writes the run's files through Prepare, starts the plugin through
 * Call, then reads the services file and query log back while the directory still exists. QueryLog
 * blanks real records into the form Record builds, so the placeholders must change in both
 * together.
 */
#include "tests/support/plugin_run.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/gotext.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"

namespace testkit {

using nlohmann::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers, which test for both with empty().
  return v ? v : "";
}

std::string Bin(const std::string& name) { return (Env("TW_BIN").empty() ? "bin" : Env("TW_BIN")) + "/" + name; }

std::string SettingsFor(const std::string& kind, const std::string& server, const std::string& port,
                        const std::string& user, const std::string& password, const std::string& db) {
  // The port is a JSON string, not a number. nlohmann::json sorts object keys, so the text begins
  // with db whatever the order here.
  return json{{"dbtype", kind}, {"server", server},     {"port", port},
              {"user", user},   {"password", password}, {"db", db}}
      .dump();
}

std::string Settings(const std::string& kind, const std::string& portVar, const std::string& password) {
  return SettingsFor(kind, Env("TW_DB_HOST"), Env(portVar.c_str()), Env("TW_DB_USER"), password, Env("TW_DB_NAME"));
}

std::string ServicesFile(const std::vector<std::pair<std::string, Sealed>>& entries) {
  // Without this case the result would have a line break between the braces.
  if (entries.empty()) return "{}";
  std::string s = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The comma goes before each entry but the first, so none trails. Names and sealed values go
    // in unescaped and must not hold quotes or backslashes.
    s += fmt::format("{}\n  \"{}\": {{\n    \"cfg\": \"{}\",\n    \"key\": \"{}\"\n  }}", i ? "," : "",
                     entries[i].first, entries[i].second.cfg, entries[i].second.key);
  }
  return s + "\n}";
}

std::string PluginRequest(const std::string& action, const json& payload, const std::string& requestID) {
  const std::string body = support::Base64Encode(payload.dump());
  // Content-Length counts the Base64 text, not the JSON: a payload of {} is 2 bytes but travels as
  // the 4 of e30=. An empty requestID leaves its header line out altogether.
  return fmt::format("POST /plugin/{} HTTP/1.1\r\nHost: agent\r\n{}Content-Length: {}\r\n\r\n{}", action,
                     requestID.empty() ? "" : "X-Request-Id: " + requestID + "\r\n", body.size(), body);
}

std::string Taken(const std::string& action, const std::string& requestID) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
         "Kestrom-Plugin-Broker-Path: /agent/data\r\nKestrom-Plugin-Persist-Data: true\r\n"
         "X-Request-Id: " +
         requestID + "\r\n\r\n" + action;
}

std::string Refused(int status, const std::string& text) {
  // The text stands twice, as the error code header and as the body. Only 400 has a reason phrase
  // of its own, so the result fits 400 and 500 and no other status.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: text/plain\r\nKestrom-Plugin-Broker-Path: /agent/data\r\n"
      "Kestrom-Plugin-Error-Code: {}\r\nX-Request-Id: \r\n\r\n{}",
      status, status == 400 ? "Bad Request" : "Internal Server Error", text, text);
}

std::string Record(const std::string& service, const std::string& sql, const std::string& error) {
  return fmt::format("TIME ({}) START: [T] END: [T] - STATUS: {} - QUERY: {} - ERROR: {}", service,
                     support::Quote(error.empty() ? "SUCCESS" : "FAILED"), support::Quote(sql),
                     support::Quote(error));
}

std::string Trace(const std::string& action, const std::string& session) {
  return "[" + action + "] TRACE_ID: " + support::Quote(session);
}

std::string Required(const std::string& record, const std::string& field, const std::string& rule) {
  return fmt::format("invalid input data: Key: '{0}.{1}' Error:Field validation for '{1}' failed on the '{2}' tag",
                     record, field, rule);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

std::vector<std::string> QueryLog(const std::string& dir) {
  // Tied to the line start, so a similar stamp further on in the record stays as it is.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // Not tied to a place: each bracketed instant in the line is blanked, even one inside the SQL
  // text.
  static const std::regex instant(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\])");
  std::vector<std::string> records;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing directory gives an empty list, not an exception.
  if (!std::filesystem::is_directory(dir, ec)) return records;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
  // Oldest first: by the number in the name.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // As numbers, 9.log comes before 10.log; text order would swap them. A name that does not
    // start with a number counts as 0.
    return std::atoll(a.stem().c_str()) < std::atoll(b.stem().c_str());
  });
  for (const auto& f : files) {
    std::istringstream in(ReadFile(f));
    for (std::string line; std::getline(in, line);) {
      records.push_back(std::regex_replace(std::regex_replace(line, stamp, "TIME "), instant, "[T]"));
    }
  }
  return records;
}

std::vector<std::string> Seen(const ReceiverProcess& receiver, const std::string& session) {
  std::vector<std::string> lines;
  std::size_t columns = 0;
  // The forwarded address is taken from the session id, up to its first underscore: a_b_c gives a.
  // Without an underscore the whole id is compared.
  const std::string forwarded = session.substr(0, session.find('_'));
  for (const json& j : receiver.Records()) {
    // A record without a session id yields null here, which equals no string, so it is passed
    // over.
    if (j.value("sessionid", json()) != session) continue;
    if (j.value("x-request-forwarded-ip", json()) != forwarded) lines.push_back("wrong forwarded address: " + j.dump());
    // Unlike value(), operator[] on a const json needs the key to exist, so each record of the
    // session must carry both fields.
    const std::string method = j["method"], kind = j["kind"];
    auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    if (kind == "metadata") {
      std::string s = method + " columns:";
      for (const auto& c : j["meta"]) s += " " + text(c["name"]) + "/" + text(c["dbtype"]);
      // Holds for later chunks until the next metadata; a chunk that comes before any metadata
      // finds 0 and is reported as broken.
      columns = j["meta"].size();
      lines.push_back(s);
    } else if (kind == "chunk") {
      const auto& data = j["data"];
      // Only whole rows are printed: 7 values in 3 columns give rows from 0 and 3, then a broken
      // chunk line, as 7 % 3 is 1. Zero columns must stay out, or r would never advance.
      for (std::size_t r = 0; columns > 0 && r + columns <= data.size(); r += columns) {
        std::string row = method + " row:";
        for (std::size_t k = 0; k < columns; ++k) row += (k ? " | " : " ") + text(data[r + k]);
        lines.push_back(row);
      }
      if (columns == 0 || data.size() % columns != 0) lines.push_back(method + " broken chunk: " + data.dump());
    } else if (kind == "records") {
      for (const auto& v : j["logs"]) lines.push_back(method + " log: " + text(v));
    } else if (kind == "error") {
      lines.push_back(method + " " + text(j["err"]) + ": " + text(j["description"]));
    } else if (kind == "services") {
      lines.push_back(method + " services: " + j["service"].dump());
    } else if (kind == "end") {
      const std::string status = j["status"];
      lines.push_back(method + " end " + status + (status == "OK" ? "" : ": " + text(j["message"])));
    } else {
      // Other kinds still give a line, so an unexpected event shows up in a comparison.
      lines.push_back(method + " " + kind);
    }
  }
  return lines;
}

support::Result<std::unique_ptr<Peers>> Peers::Start(const std::string& pipeTag) {
  // An early return destroys p, whose members go in reverse order of declaration, so the directory
  // is removed last.
  std::unique_ptr<Peers> p(new Peers());
  const std::string& d = p->dir_.path();
  if (auto e = WriteRsaKeyPair(d + "/key.pem", d + "/pub.pem")) return support::Fail(e);
  // The service started next is given only key.pem, so it cannot open what is sealed for this
  // second pair.
  if (auto e = WriteRsaKeyPair(d + "/other.pem", d + "/other.pub.pem")) return support::Fail(e);
  // The process id keeps test programs running at the same time apart; within one program the tags
  // must differ.
  auto decipher = DecipherProcess::Start(fmt::format(R"(\\.\pipe\tw-e2e-{}-{})", pipeTag, ::getpid()), d + "/key.pem");
  if (!decipher) return support::Fail(decipher.error());
  p->decipher_ = std::move(*decipher);
  auto cert = MakeSelfSigned({"localhost", {"localhost"}, {"127.0.0.1"}});
  if (!cert) return support::Fail(cert.error());
  if (auto e = WriteFile(d + "/srv.crt", cert->certPEM)) return support::Fail(e);
  if (auto e = WriteFile(d + "/srv.key", cert->keyPEM)) return support::Fail(e);
  // The certificate files must be on disk by now, since StartReceiver passes only their paths.
  auto receiver = p->StartReceiver({});
  if (!receiver) return support::Fail(receiver.error());
  p->receiver_ = std::move(*receiver);
  return p;
}

support::Result<std::unique_ptr<ReceiverProcess>> Peers::StartReceiver(const std::vector<std::string>& args) const {
  const std::string& d = dir_.path();
  return ReceiverProcess::Start(Bin("devkit-receiver"), d, d + "/srv.crt", d + "/srv.key", args);
}

support::Result<Sealed> Peers::SealFor(const std::string& settings, bool knownKey) const {
  return Seal(dir_.path(), settings, dir_.path() + (knownKey ? "/pub.pem" : "/other.pub.pem"));
}

json Peers::Config(const RunSpec& run) const {
  const std::string routes[] = {"sql", "test_new_connection", "test_existing_connection", "add_service",
                                "read_services", "update_service", "remove_service", "read_log"};
  json paths = json::object();
  for (const auto& r : routes) paths[r] = "/plugin/" + r;
  json config = {
      {"pluginPath", paths},
      {"agentPath", {{"data", "/agent/data"}}},
      {"serviceConfigFile", {{"path", "services.json"}}},
      {"dbLog", {{"logsDirPath", "querylog"}, {"keepLogFiles", 10}, {"maxFileSizeKB", 1024}, {"defaultRecordsCount", 2}}},
      {"gRPCSettings",
       {{"serverURL", run.receiver.empty() ? receiver_->Address() : run.receiver},
        {"maxChunkSizeKB", run.chunkKB},
        {"keepAlive", "10s"}}},
      {"tls", {{"skipVerify", true}, {"srv", "localhost"}}},
      {"requestTimeout", {{"duration", "30ms"}}},
      {"namedPipes", {{"brokerPath", "/agent/broker"}, {"userAgent", "e2e"}, {"ttlSeconds", 5}}},
      {"logSettings", {{"logLevel", "debug"}}},
  };
  // A null patch would replace the whole configuration with null, hence the test. Inside a patch,
  // null removes a key: {"tls": {"srv": null}} drops srv and keeps skipVerify. Arrays are replaced
  // whole.
  if (!run.config.is_null()) config.merge_patch(run.config);
  return config;
}

void Peers::Prepare(const TempDir& dir, const RunSpec& run) const {
  dir.Write("config.json", Config(run).dump());
  if (!run.keepServices) dir.Write("services.json", run.services.empty() ? defaultServices : run.services);
  // Made only when there are files to put in it; otherwise the plugin starts without the
  // directory.
  if (!run.logFiles.empty()) std::filesystem::create_directory(dir.path() + "/querylog");
  for (const auto& [name, content] : run.logFiles) dir.Write("querylog/" + name, content);
}

Result Peers::Call(const std::string& dir, const std::string& action, const json& payload, const std::string& requestID,
                   const RunSpec& run) const {
  const std::string request = PluginRequest(action, payload, requestID);
  // The file names are relative and resolve because dir becomes the working directory.
  return Exec("tarnwell_agent_plugin", {"config.json", "agent.log", run.pipe.empty() ? decipher_->Pipe() : run.pipe},
              request, dir, false, run.env, run.wrapper);
}

Ran Peers::Serve(const std::string& action, const json& payload, const std::string& requestID, const RunSpec& run) const {
  TempDir dir;
  Prepare(dir, run);
  Ran ran;
  const auto start = std::chrono::steady_clock::now();
  // Only this call is timed, so took leaves out the writing of the run's files.
  ran.result = Call(dir.path(), action, payload, requestID, run);
  ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ran.services = dir.Read("services.json");
  ran.queryLog = QueryLog(dir.path() + "/querylog");
  // Comes after the reads above, so what it changes in the directory does not show in ran.
  if (run.after) run.after(dir.path());
  return ran;
}

}  // namespace testkit

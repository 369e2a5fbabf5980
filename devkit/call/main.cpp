// devkit-call: plays the agent for one request. Builds the Base64 JSON
// payload of an action (sealing plain settings when asked), starts the plugin
// with the agent's arguments, writes one HTTP/1.1 request to its standard
// input and prints the answer from its standard output.
//
// Exit status: 0 for a 200 answer, 1 for any other answer or when the plugin
// gave none, 2 for bad input (nothing was started then), 3 when the plugin
// itself ended otherwise than with status 0 (killed, or another status),
// whatever it answered.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/http/raw.h"
#include "protocol/model.h"
#include "protocol/stream.h"
#include "sealing/sealing.h"
#include "support/files.h"
#include "support/base64.h"
#include "support/gotext.h"
#include "support/utf8.h"

namespace {

using nlohmann::json;

// What each action's payload needs besides "sessionID".
struct Action {
  // Matched exactly against the command line; the same text is then looked up under pluginPath in
  // the configuration.
  std::string_view name;
  bool service;
  bool sql;
  bool sealed;  // "config" and "key"
  bool count;
};

// Flags in field order: service, sql, sealed, count. So add_service (true, false, true, false)
// needs --service plus config and key. The array size must match the rows, since a spare slot
// would be an action with an empty name.
constexpr std::array<Action, 8> kActions{{
    {"sql", true, true, false, false},
    {"test_new_connection", false, false, true, false},
    {"test_existing_connection", true, false, false, false},
    {"add_service", true, false, true, false},
    {"read_services", false, false, false, false},
    {"update_service", true, false, true, false},
    {"remove_service", true, false, false, false},
    {"read_log", false, false, false, true},
}};

// Thrown by the checks that run before the plugin is started and caught in main, which turns it
// into status 2.
struct BadInput {
  std::string message;
};

// CLI11 writes straight into these members, and one left empty counts as not given. An option that
// the chosen action does not use is ignored without a message.
struct Options {
  std::string action, config, pipe, service, sql, session = "127.0.0.1_devkit-call",
                                                  requestId = "devkit-call-1", settings,
                                                  publicKey, sealed, plugin, logFile = "plugin.log";
  // Signed, so that a negative number gets through parsing and Payload can refuse it with its own
  // message.
  long long count = 0;
  bool raw = false;
};

bool IEquals(std::string_view a, std::string_view b) {
  // Lengths must agree too: "PluginPath" equals "pluginpath", but "plugin" does not.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A member matched exactly, or else without regard to case, as the plugin
// reads its configuration.
const json* Member(const json& obj, std::string_view key) {
  // Lets callers pass any JSON value: asking an array's iterator for its key would throw.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Reached only without an exact match. Members are walked in sorted key order, so of several
  // spellings the one that sorts first wins. The pointer returned points into obj and lives no
  // longer than it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IEquals(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Finds the request path for the action; the file itself is handed to the plugin separately, by
// name.
std::string RoutePath(const Options& o) {
  auto text = support::ReadFile(o.config, std::size_t{16} << 20);
  if (!text) throw BadInput{fmt::format("--config: {}", text.error().message())};
  // Without exceptions a syntax error yields a discarded value, which becomes BadInput; main
  // catches no JSON exception at this point.
  json cfg = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (cfg.is_discarded()) throw BadInput{fmt::format("--config: {} is not JSON", o.config)};
  const json* paths = Member(cfg, "pluginPath");
  // Both levels ignore case, so {"PluginPath": {"SQL": "/q"}} gives "/q" for the action sql. A
  // pluginPath that is no object ends as a null path here.
  const json* path = paths ? Member(*paths, o.action) : nullptr;
  if (!path || !path->is_string() || path->get<std::string>().empty()) {
    throw BadInput{fmt::format("--config: {} has no pluginPath.{}", o.config, o.action)};
  }
  return path->get<std::string>();
}

// Builds the payload from the action's flags and throws BadInput at the first thing missing. What
// an action needs is changed in kActions, not here.
json Payload(const Action& a, const Options& o) {
  auto need = [](bool missing, std::string_view what, std::string_view action) {
    if (missing) throw BadInput{fmt::format("{} needs {}", action, what)};
  };
  json p = json::object();
  if (a.service) {
    need(o.service.empty(), "--service", a.name);
    p["service"] = o.service;
  }
  if (a.sql) {
    need(o.sql.empty(), "--sql", a.name);
    p["sql"] = o.sql;
  }
  if (a.sealed) {
    // --sealed wins: when it is given, --settings and --public-key are not looked at.
    if (!o.sealed.empty()) {
      auto text = support::ReadFile(o.sealed, std::size_t{16} << 20);
      if (!text) throw BadInput{fmt::format("--sealed: {}", text.error().message())};
      json s = json::parse(*text, nullptr, false);
      // The order matters: a failed parse is no object and stops at the first test, and contains()
      // comes before s["cfg"], because operator[] on a non-const object would insert a missing
      // member.
      if (!s.is_object() || !s.contains("cfg") || !s.contains("key") || !s["cfg"].is_string() ||
          !s["key"].is_string()) {
        throw BadInput{fmt::format("--sealed: {} is not a {{\"cfg\", \"key\"}} object", o.sealed)};
      }
      // The file's "cfg" is called "config" in the payload; "key" keeps its name.
      p["config"] = s["cfg"];
      p["key"] = s["key"];
    } else {
      need(o.settings.empty() || o.publicKey.empty(),
           "--settings FILE --public-key FILE (or --sealed FILE)", a.name);
      auto settings = support::ReadFile(o.settings, std::size_t{16} << 20);
      if (!settings) throw BadInput{fmt::format("--settings: {}", settings.error().message())};
      // The settings text is moved away here and must not be used afterwards.
      auto sealed = devkit::Seal(std::move(*settings), o.publicKey);
      if (!sealed) throw BadInput{fmt::format("--public-key: {}", sealed.error().message())};
      p["config"] = sealed->cfg;
      p["key"] = sealed->key;
    }
  }
  if (a.count) {
    if (o.count < 0) throw BadInput{"--count must be 0 or more"};
    // Sent even when it is 0, which is also the default of --count.
    p["count"] = o.count;
  }
  p["sessionID"] = o.session;
  return p;
}

// Looks beside the running binary, whatever the working directory: /opt/x/devkit-call leads to
// /opt/x/tarnwell_agent_plugin.
std::string DefaultPlugin() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A bare name means the working directory, as neither access() nor execv() searches PATH.
  if (ec) return "tarnwell_agent_plugin";
  return (self.parent_path() / "tarnwell_agent_plugin").string();
}

// Runs the plugin with `args`, writes `input` to its standard input and
// returns everything it wrote to standard output. Standard error is passed
// through.
std::optional<std::string> Run(const std::string& plugin, const std::vector<std::string>& args,
                               const std::string& input, std::string& failure) {
  // Index 0 is the read end, 1 the write end; ex carries only the errno of a failed exec.
  // O_CLOEXEC leaves the plugin just its dup2 copies. Otherwise it would hold the write end of its
  // own standard input and never see the end of it, and ex would not close when exec succeeds.
  int in[2], out[2], ex[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(ex, O_CLOEXEC) != 0) {
    failure = std::strerror(errno);
    return std::nullopt;
  }
  // Built before the fork, so the child need not allocate. The pointers borrow from plugin and
  // args.
  std::vector<char*> argv{const_cast<char*>(plugin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    failure = std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(plugin.c_str(), argv.data());
    // Saved at once, since the write below may change errno.
    int e = errno;
    (void)!::write(ex[1], &e, sizeof e);  // tells the parent why exec failed
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(ex[1]);
  int execErr = 0;
  // Waits for the outcome of exec. Success closes the child's write end and read returns 0;
  // failure delivers one whole int. The parent must have closed its own ex[1] by now, or the end
  // would never come.
  if (::read(ex[0], &execErr, sizeof execErr) == sizeof execErr) {
    ::close(ex[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    failure = fmt::format("cannot start {}: {}", plugin, std::strerror(execErr));
    // No value means the plugin never ran. Once it ran, the output is returned even if failure is
    // set.
    return std::nullopt;
  }
  ::close(ex[0]);
  // Written beside the reading, so a plugin that answers before reading all
  // of a long request cannot block us.
  std::thread writer([fd = in[1], &input] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A plugin that stops reading early gives EPIPE here, because main ignores SIGPIPE. That is
      // no error: its answer still counts. The close after the loop is what ends the plugin's
      // standard input.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string output;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end comes when the last copy of the write end is closed, including one inherited by a
    // child of the plugin.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The thread refers to input, so it has to finish before this function returns.
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both branches only fill in failure; main prints the answer first and then exits with 3.
  if (WIFSIGNALED(status)) {
    failure = fmt::format("the plugin was killed by signal {}", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    failure = fmt::format("the plugin exited with status {}", WEXITSTATUS(status));
  }
  return output;
}

// The plugin's standard output as a stream for the agent-side HTTP reader.
class OutputReader final : public protocol::Reader {
 public:
  explicit OutputReader(std::string_view text) : left_(text) {}
  support::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), left_.size());
    std::copy_n(left_.data(), n, buf.data());
    left_.remove_prefix(n);
    return n;
  }
  // Reads from memory never wait.
  support::Error ReadBy(std::chrono::steady_clock::time_point) override { return {}; }

 private:
  std::string_view left_;
};

// The answer as the agent reads it (protocol/http's client half); nothing
// when the output is no whole HTTP answer.
std::optional<protocol::Response> ParseAnswer(std::string_view raw) {
  OutputReader reader(raw);
  auto received = protocol::http::ReadResponse(reader);
  if (!received) return std::nullopt;
  auto answer = std::move(*received).Complete();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// "200 OK", as the status line says it.
std::string StatusLine(int status) {
  const std::string_view reason = protocol::http::StatusText(status);
  // 200 gives "200 OK"; a status without a known reason, say 299, gives "299 status code 299".
  return reason.empty() ? fmt::format("{:03d} status code {}", status, status) : fmt::format("{:03d} {}", status, reason);
}

// A text as it is when it is printable on one line, else Go-quoted.
std::string Readable(std::string_view s) {
  bool plain = support::ValidUTF8(s);
  // Unsigned, so the bytes of multi-byte characters (0x80 and up) pass. A tab or newline counts as
  // not plain and gets the whole text quoted.
  for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7f;
  return plain ? std::string(s) : support::Quote(s);
}

// The payload as shown to a person: sealed members shortened.
std::string Shown(json p) {
  for (const char* k : {"config", "key"}) {
    if (p.contains(k)) {
      std::string v = p[k];
      // 300 characters become the first 16 followed by "...(300 chars)"; up to 24 stay whole.
      if (v.size() > 24) p[k] = v.substr(0, 16) + "...(" + std::to_string(v.size()) + " chars)";
    }
  }
  return p.dump();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Plays the agent for one request: builds the Base64 JSON payload of ACTION, starts the\n"
      "plugin as `PLUGIN CONFIG LOGFILE [PIPE]`, writes one HTTP/1.1 request to its standard\n"
      "input and prints its answer (status, headers, body; --raw: the exact bytes). The\n"
      "request path is the configuration's pluginPath member for ACTION. Plain settings are\n"
      "sealed for --public-key the way devkit-seal does it. The plugin's diagnostic lines go\n"
      "to standard error. Exit status: 0 for a 200 answer, 1 for another answer or none,\n"
      "2 for bad input (the plugin is not started then), 3 when the plugin itself ended\n"
      "otherwise than with status 0 (killed, or another status), whatever it answered.\n\n"
      "Examples:\n"
      "  devkit-call add_service --config cfg.json --pipe '\\\\.\\pipe\\tw-demo' --service pg \\\n"
      "      --settings settings.json --public-key pub.pem\n"
      "  devkit-call sql --config cfg.json --pipe '\\\\.\\pipe\\tw-demo' --service pg --sql 'SELECT 1'\n"
      "  devkit-call read_log --config cfg.json --count 5 --raw"};
  std::vector<std::string> names;
  for (const auto& a : kActions) names.emplace_back(a.name);
  app.add_option("action", o.action, "one of: " + CLI::detail::join(names, ", "))->required();
  app.add_option("-c,--config", o.config, "the plugin configuration file (passed to the plugin)")
      ->required();
  app.add_option("-p,--pipe", o.pipe,
                 R"(the decipher pipe, \\.\pipe\NAME (the socket /tmp/NAME here))");
  app.add_option("--service", o.service, "service name (sql, test_existing_connection, "
                                         "add/update/remove_service)");
  app.add_option("--sql", o.sql, "the statement (sql)");
  app.add_option("--count", o.count, "newest query-log records wanted, 0 = configured default (read_log)")
      ->capture_default_str();
  app.add_option("--session", o.session, "the payload's sessionID (forwarded address _ transaction)")
      ->capture_default_str();
  app.add_option("--request-id", o.requestId, "the X-Request-Id header")->capture_default_str();
  app.add_option("--settings", o.settings,
                 "plain settings JSON to seal (test_new_connection, add/update_service)");
  app.add_option("--public-key", o.publicKey, "RSA public key PEM to seal --settings for");
  app.add_option("--sealed", o.sealed, "an already sealed {\"cfg\", \"key\"} file, as devkit-seal prints");
  app.add_option("--plugin", o.plugin, "plugin executable (default: tarnwell_agent_plugin beside this tool)");
  app.add_option("--log-file", o.logFile, "the log file argument (recorded only)")->capture_default_str();
  app.add_flag("--raw", o.raw, "print the answer's exact bytes");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Must be caught before ParseError, its base class, or --help would end as bad input.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, and the bad-input status, whatever CLI11 would do.
    std::cerr << "devkit-call: " << e.what() << " (see --help)\n";
    return 2;
  }

  std::string request;
  std::string plugin = o.plugin.empty() ? DefaultPlugin() : o.plugin;
  json payload;
  std::string path;
  try {
    // CLI11 accepts any word as the action, so it is checked here, with regard to case.
    auto a = std::ranges::find(kActions, std::string_view(o.action), &Action::name);
    if (a == kActions.end()) {
      throw BadInput{fmt::format("unknown action {:?}; one of: {}", o.action, CLI::detail::join(names, ", "))};
    }
    path = RoutePath(o);
    payload = Payload(*a, o);
    // Checked beforehand so that a wrong path ends with 2; a failed exec in Run would end with 1.
    if (::access(plugin.c_str(), X_OK) != 0) {
      throw BadInput{fmt::format("--plugin: {} is not an executable", plugin)};
    }
  } catch (const BadInput& e) {
    std::cerr << "devkit-call: " << e.message << "\n";
    return 2;
  }
  const std::string body = support::Base64Encode(payload.dump());
  // Content-Length counts the Base64 text, not the JSON: 30 bytes of JSON make 40.
  request = fmt::format("POST {} HTTP/1.1\r\nHost: agent\r\nX-Request-Id: {}\r\nContent-Length: {}\r\n\r\n{}",
                        path, o.requestId, body.size(), body);

  ::signal(SIGPIPE, SIG_IGN);
  // The plugin's arguments are positional, so the pipe comes last and is left out altogether when
  // not given.
  std::vector<std::string> args{o.config, o.logFile};
  if (!o.pipe.empty()) args.push_back(o.pipe);
  std::string failure;
  auto raw = Run(plugin, args, request, failure);
  if (!raw) {
    std::cerr << "devkit-call: " << failure << "\n";
    return 1;
  }
  if (o.raw) {
    std::cout << *raw << std::flush;
  }
  // Parsed with --raw as well, since the exit status depends on it.
  auto answer = ParseAnswer(*raw);
  if (!o.raw) {
    std::cout << fmt::format("request:  POST {} (X-Request-Id: {})\n", path, o.requestId);
    std::cout << fmt::format("payload:  {}\n", Shown(payload));
    if (answer) {
      std::cout << fmt::format("status:   {}\n", StatusLine(answer->Status));
      // Only the first header line carries the label; the rest get ten spaces, so the names line
      // up.
      const char* label = "headers:  ";
      for (const auto& [name, values] : answer->Headers) {
        for (const auto& v : values) {
          std::cout << fmt::format("{}{}: {}\n", label, name, Readable(v));
          label = "          ";
        }
      }
      std::cout << fmt::format("body:     {}\n", Readable(answer->Body.value_or("")));
    } else if (raw->empty()) {
      std::cout << "output:   none\n";
    } else {
      std::cout << fmt::format("output:   {} (not an HTTP answer)\n", Readable(*raw));
    }
  }
  // The plugin must end with status 0 on every path, answer or not.
  if (!failure.empty()) {
    std::cerr << "devkit-call: " << failure << "\n";
    // Takes precedence over the answer: a 200 followed by a crash still gives 3.
    return 3;
  }
  return answer && answer->Status == 200 ? 0 : 1;
}

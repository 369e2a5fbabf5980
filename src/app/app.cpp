#include "app/app.h"

#include <csignal>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/startup.h"
#include "app/metadata.h"
#include "support/process.h"

namespace app {
namespace {

using support::Out;

std::string Usage(const Metadata& md) {
  const auto& s = md.StringFileInfo;
  std::string u = fmt::format(
      "NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n\n"
      "VERSION:\n   {}\n\nCOMMANDS:\n   help, h  Shows a list of commands or help for one command\n",
      s.Filename, s.Description, s.Filename, s.ProductVersion);
  u += fmt::format("   {}:\n     Version, Version  Binary Version Information\n", s.ProductName);
  u += "\nGLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n";
  if (!s.Copyright.empty()) u += fmt::format("\nCOPYRIGHT:\n   {}\n", s.Copyright);
  return u;
}

// A flag argument: one or two dashes and a name (the flag parser stops at
// the first argument that is not one).
bool IsFlag(const std::string& a) { return a.size() > 1 && a[0] == '-' && a != "--" && !(a.size() == 2 && a[1] == '-'); }

constexpr const char* kVersionCommand = "Version";
constexpr const char* kHelpCommand = "help";
constexpr const char* kHelpAlias = "h";

// A first plain argument the command parser may read otherwise than as the
// action's: a command's name, or a dash the flag loop left to it.
bool IsCommandLike(const std::string& a) {
  return a == kVersionCommand || a == kHelpCommand || a == kHelpAlias || a.starts_with('-');
}

std::string FlagName(const std::string& a) {
  std::string n = a.substr(a[1] == '-' ? 2 : 1);
  if (const auto eq = n.find('='); eq != std::string::npos) n.resize(eq);
  return n;
}

}  // namespace

support::Error Create(const Execute& execute, const std::vector<std::string>& args) {
  auto md = GetMetadata();
  if (!md) return md.error();

  bool help = false, version = false;
  // Go-style flags take one or two dashes alike: hand CLI11 the long form.
  std::size_t i = 1;
  for (; i < args.size() && IsFlag(args[i]); ++i) {
    const std::string name = FlagName(args[i]);
    if (name == "h" || name == "help") {
      help = true;
    } else if (name == "v" || name == "version") {
      version = true;
    } else {
      const support::Error err = support::Error::Format("flag provided but not defined: -{}", name);
      Out(fmt::format("Incorrect Usage. {}\n\n", err.message()));
      Out(Usage(*md));
      return err;
    }
  }
  if (i < args.size() && args[i] == "--") ++i;
  if (help) {
    Out(Usage(*md));
    return {};
  }
  if (version) {
    Out(fmt::format("{} version {}\n", md->StringFileInfo.Filename, md->StringFileInfo.ProductVersion));
    return {};
  }
  // The agent's start (arguments, no command) goes straight to the action:
  // setting up the command parser would cost more than the rest of a short
  // request's start. What could be a command goes through the parser.
  if (i == args.size() || !IsCommandLike(args[i])) {
    return execute(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
  }

  CLI::App cli(md->StringFileInfo.Description, md->StringFileInfo.Filename);
  cli.set_help_flag();  // help is printed in our own layout
  cli.prefix_command();  // flags stop at the first plain argument
  cli.add_flag("-h,--help", help);
  cli.add_flag("-v,--version", version);
  auto* versionCmd = cli.add_subcommand(kVersionCommand, "Binary Version Information");
  versionCmd->alias(kVersionCommand);
  versionCmd->group(md->StringFileInfo.ProductName);
  versionCmd->allow_extras();
  auto* helpCmd = cli.add_subcommand(kHelpCommand, "Shows a list of commands or help for one command");
  helpCmd->alias(kHelpAlias);
  helpCmd->allow_extras();
  // CLI11 takes its vector in reverse.
  std::vector<std::string> argv(args.rbegin(), args.rend() - static_cast<std::ptrdiff_t>(i));
  try {
    cli.parse(argv);
  } catch (const CLI::ParseError& e) {
    return support::Error::New(e.what());
  }
  if (versionCmd->parsed()) {
    auto v = CreateVersion();
    if (!v) return v.error();
    Out(VersionJSON(*v));
    ::close(STDOUT_FILENO);
    return {};
  }
  if (helpCmd->parsed()) {
    Out(Usage(*md));
    return {};
  }
  return execute(cli.remaining());
}

// The plugin's settings come from its configuration file and command line
// only. The database client libraries would also read variables of their own
// (a host, a password, a TLS mode, a plugin directory), so those are removed
// before anything else runs.
static void DropDatabaseClientEnvironment() {
  static constexpr std::string_view kPrefixes[] = {"PG",  "MYSQL",    "MARIADB", "LIBMYSQL", "TDS",
                                                   "FREETDS", "SYBASE", "DSQUERY"};
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto prefix : kPrefixes) {
      if (name.starts_with(prefix)) names.emplace_back(name);
    }
  }
#ifdef _WIN32
  for (const auto& n : names) ::_putenv_s(n.c_str(), "");  // an empty value removes it
#else
  for (const auto& n : names) ::unsetenv(n.c_str());
#endif
}

int Main(int argc, char** argv) {
  DropDatabaseClientEnvironment();
  // A reader that has gone away must surface as a write error, not end the
  // process before it can answer or log.
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // Windows has no such signal: a write just fails
#endif
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) support::SetProgramPath(args.front());
  support::Error err;
  try {
    err = Create([&args](const std::vector<std::string>&) { return app::DefaultAction(args); }, args);
  } catch (const std::exception& e) {
    // Memory ran out (or a library threw) before the listener took over:
    // still say why instead of ending without a word.
    err = support::Error::New(e.what());
  }
  if (err) Out(fmt::format("Unable to create application: {}", err.message()));
  return 0;
}

}  // namespace app

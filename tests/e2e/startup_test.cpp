// The plugin binary from the outside: command line, start-up failures and the
// diagnostic lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/plugin_run.h"
#include "tests/support/process.h"
#include "tests/support/spawn.h"

namespace {

using namespace testkit;

const char* kPlugin = "tarnwell_agent_plugin";

TEST(Startup, VersionPrintsTheRecordAndNothingElse) {
  const std::regex want(
      R"re(^\{"name":"tarnwell_agent_plugin\.exe","file_version":"1\.0\.352\.0","product_version":"1\.0\.352",)re"
      R"re("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2021-11-10T10:05:11Z",)re"
      R"re("running_since":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})"\}$)re");
  // The command also after the end of the flags.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"Version"}, {"--", "Version"}}) {
    TempDir dir;
    auto r = Exec(kPlugin, args, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    // Nothing was read or created.
    EXPECT_EQ(dir.Read("tarnwell_agent_plugin_cfg.json"), "");
  }
}

TEST(Startup, RunningSinceCarriesTheLocalOffset) {
  TempDir dir;
  setenv("TZ", "Asia/Kolkata", 1);
  auto r = Exec(kPlugin, {"Version"}, "", dir.path());
  unsetenv("TZ");
  EXPECT_NE(r.out.find(R"(+05:30"})"), std::string::npos) << r.out;
}

TEST(Startup, FailuresPrintBothTextsOnStandardOutputOnly) {
  struct Case {
    const char* name;
    std::string config;             // written to c.json when not empty
    std::vector<std::string> args;  // after the plugin's name
    std::string head;               // the output starts with this
    std::string tail;               // ... and ends with this
    bool exact = false;             // `head` is the whole output
  } cases[] = {
      {"no arguments", "", {},
       "Error while load configuration: open tarnwell_agent_plugin_cfg.json: No such file or directory"
       "Unable to create application: open tarnwell_agent_plugin_cfg.json: No such file or directory",
       "", true},
      // The configuration path is the process's first argument, whatever
      // the flag parser made of it.
      {"arguments after the end of the flags", "", {"--", "c.json"},
       "Error while load configuration: open --: No such file or directory"
       "Unable to create application: open --: No such file or directory",
       "", true},
      {"empty path", "", {""},
       "Error while load configuration: open tarnwell_agent_plugin_cfg.json: No such file or directory"
       "Unable to create application: open tarnwell_agent_plugin_cfg.json: No such file or directory",
       "", true},
      {"invalid setting", R"({"gRPCSettings": {"maxChunkSizeKB": 0}})", {"c.json"},
       "Error while load configuration: invalid config file: MaxChunkSizeKB property should be > 0"
       "Unable to create application: invalid config file: MaxChunkSizeKB property should be > 0",
       "", true},
      // What is not a regular file is refused at once: a FIFO would block
      // the read for good, a device never end.
      {"device as configuration file", "", {"/dev/zero"},
       "Error while load configuration: open /dev/zero: not a regular file (character device)"
       "Unable to create application: open /dev/zero: not a regular file (character device)",
       "", true},
      {"FIFO as configuration file", "", {"fifo.json"},
       "Error while load configuration: open fifo.json: not a regular file (named pipe)"
       "Unable to create application: open fifo.json: not a regular file (named pipe)",
       "", true},
      {"services file directory missing", R"({"serviceConfigFile": {"path": "no/such/dir/svc.json"}})",
       {"c.json"}, "Error while load configuration: ", ""},
      {"unknown flag", "", {"--bogus"}, "Incorrect Usage. flag provided but not defined: -bogus\n\n",
       "Unable to create application: flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) dir.Write("c.json", c.config);
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo.json").c_str(), 0666), 0);
    auto r = Exec(kPlugin, c.args, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    EXPECT_NE(r.out.find("Unable to create application: "), std::string::npos) << r.out;
    if (c.exact) {
      EXPECT_EQ(r.out, c.head);  // the two texts and nothing else
    }
    EXPECT_EQ(r.err, "");
  }
}

TEST(Startup, HelpAndVersionFlags) {
  TempDir dir;
  for (const char* f : {"-h", "--help", "-help", "help", "h"}) {
    auto r = Exec(kPlugin, {f}, "", dir.path());
    EXPECT_NE(r.out.find("USAGE:"), std::string::npos) << f;
    EXPECT_NE(r.out.find("Version"), std::string::npos) << f;
    EXPECT_EQ(r.out.find("Unable"), std::string::npos) << f;
  }
  for (const char* f : {"-v", "--version"}) {
    auto r = Exec(kPlugin, {f}, "", dir.path());
    EXPECT_EQ(r.out, "tarnwell_agent_plugin.exe version 1.0.352\n") << f;
  }
}

TEST(Startup, CreatesTheServicesFileAndLogsInTheLineLayout) {
  TempDir dir;
  dir.Write("c.json", R"({"serviceConfigFile": {"path": "svc.json"}, "Log": {"logLevel": "DEBUG"},
                         "dbLog": {"logsDirPath": "q", "keepLogFiles": 1}})");
  auto r = Exec(kPlugin, {"c.json", "ignored.log"}, "", dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read("svc.json"), "{}");
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ tarnwell_agent_plugin  plugin_logger\.cpp:\d+: DEBUG  Server process took \S+\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

// A level that names none of the level words reads as INFO, however deeply
// its value nests within what the JSON reader takes (10,000 levels, the
// configuration's object and "Log" included): the configuration is read,
// the INFO line of the request is written and the DEBUG line at the end is
// not. The plugin runs on the 1 MiB stack a Windows thread has, where a
// reader or a walk of the value that recursed per level would crash at the
// deepest of these.
TEST(Startup, DeeplyNestedLevelReadsAsInfoOnASmallStack) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
  };
  std::string objects = R"("DEBUG")";
  for (int i = 0; i < 5000; ++i) objects = R"({"level":)" + objects + "}";
  struct Case {
    const char* name;
    std::string level;  // the JSON value of "logLevel"
    bool debug;         // whether DEBUG lines are written
  } cases[] = {
      {"a level word", R"("debug")", true},
      {"5,000 arrays deep", nested(5000, R"("DEBUG")"), false},
      {"as deep as the reader takes", nested(9998, R"("DEBUG")"), false},
      {"5,000 objects deep", objects, false},
  };
  const std::vector<std::string> smallStack = {"/bin/sh", "-c", "ulimit -s 1024 && exec \"$@\"", "sh"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("c.json", R"({"pluginPath": {"read_log": "/plugin/read_log"}, "serviceConfigFile": {"path": "svc.json"},
                           "requestTimeout": {"duration": "10ms"}, "Log": {"logLevel": )" + c.level + "}}");
    // A body that is no Base64: refused right after the request is logged.
    auto r = Exec(kPlugin, {"c.json", "x.log"}, "POST /plugin/read_log HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
                  dir.path(), false, {}, smallStack);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.out;
    EXPECT_NE(r.err.find(R"( INFO   requested "READ_LOG" action)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" DEBUG  Server process took ") != std::string::npos, c.debug) << r.err;
  }
}

TEST(Startup, FailedPruningIsOnlyAWarning) {
  TempDir dir;
  dir.Write("1.log", "x\n");
  dir.Write("c.json", R"({"serviceConfigFile": {"path": "svc.json"}, "dbLog": {"logsDirPath": ".", "keepLogFiles": -1}})");
  auto r = Exec(kPlugin, {"c.json"}, "", dir.path());
  EXPECT_NE(r.err.find("WARN   failed to clean obsolete log files: old log files are exist, but cannot be found\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Unable"), std::string::npos) << r.out;
}

// The first field of the line of /proc/PID/status that starts with `key`.
std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string first;
    fields >> first;
    return first;
  }
  return "";
}

// A dump of the plugin would hold the passwords it handled. While it waits
// for its request, its core file limit is 0 (though it was started with
// the highest one allowed) and it is not dumpable, which shows as its
// /proc entries belonging to root rather than to the user it runs as. That
// user must not be root for the two to differ: as root the test runs the
// plugin as nobody.
TEST(Startup, TheProcessCannotBeDumped) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  dir.Write("c.json", R"({"serviceConfigFile": {"path": "svc.json"}, "requestTimeout": {"duration": "1s"}})");
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.insert(argv.end(), {Bin(kPlugin), "c.json", "x.log"});

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &old), 0);
  rlimit highest = old;
  if (::geteuid() == 0) highest.rlim_max = RLIM_INFINITY;
  highest.rlim_cur = highest.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &highest), 0);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  SpawnSpec spec;
  spec.argv = argv;
  spec.cwd = dir.path();
  spec.in = in[0];
  spec.outFile = dir.path() + "/out";
  spec.errFile = dir.path() + "/err";
  const auto pid = Spawn(spec);
  ::setrlimit(RLIMIT_CORE, &old);
  ::close(in[0]);
  ASSERT_TRUE(pid) << pid.error().message();

  // Waiting for the request: past start-up, the limit has been lowered.
  const std::string proc = "/proc/" + std::to_string(*pid);
  const std::regex zero(R"(Max core file size +0 +0 )");
  bool lowered = false;
  for (int i = 0; i < 1000 && !lowered; ++i) {
    std::ifstream limits(proc + "/limits");
    const std::string text((std::istreambuf_iterator<char>(limits)), {});
    lowered = std::regex_search(text, zero);
    if (!lowered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(lowered) << "RLIMIT_CORE is not 0";
  const std::string uid = StatusField(*pid, "Uid:");
  EXPECT_NE(uid, "0");
  EXPECT_EQ(uid, ::geteuid() == 0 ? "65534" : std::to_string(::getuid()));
  struct stat st{};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable";

  ::close(in[1]);  // the request never comes: one 500 answer, and the end
  EXPECT_EQ(Wait(*pid), 0);
  EXPECT_TRUE(dir.Read("out").starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << dir.Read("out");
}

}  // namespace

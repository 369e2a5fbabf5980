// Many plugin processes at once on one services file and one query log, as
// an agent serving many requests in parallel starts them: no change is
// lost, no reader ever sees a partial file, no record is cut or lost.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/lines_matcher.h"
#include "tests/support/peers_suite.h"
#include "tests/support/plugin_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testkit;
using nlohmann::json;
using namespace std::chrono_literals;

class Concurrency : public PeersSuite {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartPeers("concurrency")); }

  // Runs `n` requests in `dir`, keeping up to kInFlight plugin processes
  // running at any time; `request(i)` gives the action and payload of the
  // i-th. (A plugin run costs about a tenth of a CPU second, mostly TLS set-up:
  // a hundred at once on two cores would miss the fixed 5-second dial
  // deadline of the reporting service, which is not what is tested here.)
  static constexpr int kInFlight = 12;
  static std::vector<Result> Overlapping(const TempDir& dir, const RunSpec& run, int n,
                                         const std::function<std::pair<std::string, json>(int)>& request) {
    std::counting_semaphore<kInFlight> slots(kInFlight);
    std::vector<std::future<Result>> runs;
    for (int i = 0; i < n; ++i) {
      const auto req = request(i);
      const std::string action = req.first;
      const json payload = req.second;
      slots.acquire();
      runs.push_back(std::async(std::launch::async, [&dir, &run, &slots, action, payload] {
        Result r = peers_->Call(dir.path(), action, payload, "rid", run);
        slots.release();
        return r;
      }));
    }
    std::vector<Result> results;
    for (auto& r : runs) results.push_back(r.get());
    return results;
  }
};

// Reads a file over and over on its own thread until stopped, and keeps
// every distinct content it saw, in order.
class Watcher {
 public:
  explicit Watcher(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::string s = ReadFile(path_);
        if (seen_.empty() || seen_.back() != s) seen_.push_back(std::move(s));
        ++reads_;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Watcher() { Stop(); }
  const std::vector<std::string>& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }
  long Reads() const { return reads_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};
  std::vector<std::string> seen_;
  std::thread thread_;
};

Sealed Entry(const std::string& tag) { return Sealed{"cfg-" + tag, "key-" + tag}; }

// One service map in the file's own form.
std::string FileOf(const std::map<std::string, Sealed>& m) {
  return ServicesFile(std::vector<std::pair<std::string, Sealed>>(m.begin(), m.end()));
}

// A hundred overlapping additions: a hundred entries afterwards, and every
// content a reader saw in between is the file of some subset of them that
// only ever grew.
TEST_F(Concurrency, HundredOverlappingAdditions) {
  constexpr int kCount = 100;
  TempDir dir;
  RunSpec run;
  run.services = "{}";
  peers_->Prepare(dir, run);
  Watcher watcher(dir.path() + "/services.json");
  const auto start = std::chrono::steady_clock::now();
  const auto results = Overlapping(dir, run, kCount, [](int i) {
    const Sealed e = Entry(std::to_string(i));
    return std::pair<std::string, json>{
        "add_service", {{"service", fmt::format("svc{:03}", i)}, {"config", e.cfg}, {"key", e.key}, {"sessionID", fmt::format("10.2.0.1_add{}", i)}}};
  });
  const auto took = std::chrono::steady_clock::now() - start;
  const auto& seen = watcher.Stop();
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(took).count()));

  std::map<std::string, Sealed> all;
  for (int i = 0; i < kCount; ++i) {
    all[fmt::format("svc{:03}", i)] = Entry(std::to_string(i));
    EXPECT_EQ(results[static_cast<std::size_t>(i)].out, Taken("ADD_SERVICE", "rid")) << results[static_cast<std::size_t>(i)].err;
    EXPECT_THAT(Seen(peers_->Receiver(), fmt::format("10.2.0.1_add{}", i)),
                Lines(std::vector<std::string>{"AddService OK: ", "AddService end OK"}));
  }
  EXPECT_EQ(dir.Read("services.json"), FileOf(all));
  std::set<std::string> before;
  for (const auto& content : seen) {
    const json j = json::parse(content, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "a reader saw: " << content;
    std::map<std::string, Sealed> m;
    for (const auto& [name, v] : j.items()) m[name] = Sealed{v.value("cfg", ""), v.value("key", "")};
    EXPECT_EQ(content, FileOf(m)) << "not in the file's form";
    std::set<std::string> names;
    for (const auto& [name, v] : m) {
      names.insert(name);
      EXPECT_TRUE(all.contains(name) && all[name].cfg == v.cfg && all[name].key == v.key) << name;
    }
    EXPECT_TRUE(std::includes(names.begin(), names.end(), before.begin(), before.end())) << "an addition was lost";
    before = names;
  }
  EXPECT_GT(watcher.Reads(), 10);
}

// A hundred overlapping queries, half on PostgreSQL, half on MariaDB, with a
// query log that rotates every few records: a hundred whole records.
TEST_F(Concurrency, HundredOverlappingQueries) {
  REQUIRE_DATABASES();
  constexpr int kCount = 100;
  TempDir dir;
  RunSpec run;
  run.services = ServicesFile({{"my", peers_->SealFor(Settings("mysql", "TW_MY_PLAIN_PORT", Env("TW_DB_PASSWORD"))).value()},
                               {"pg", peers_->SealFor(Settings("postgres", "TW_PG_PLAIN_PORT", Env("TW_DB_PASSWORD"))).value()}});
  run.config = {{"dbLog", {{"maxFileSizeKB", 1}, {"keepLogFiles", 10000}}}};
  peers_->Prepare(dir, run);
  auto request = [](int i) {
    return std::pair<std::string, json>{"sql",
                                        {{"service", i % 2 ? "my" : "pg"},
                                         {"sql", fmt::format("SELECT {} AS n", i)},
                                         {"sessionID", fmt::format("10.2.0.2_q{}_x", i)}}};
  };
  const auto start = std::chrono::steady_clock::now();
  const auto results = Overlapping(dir, run, kCount, request);
  RecordProperty("seconds",
                 std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));

  std::multiset<std::string> want;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const json payload = request(i).second;
    EXPECT_EQ(results[static_cast<std::size_t>(i)].out, Taken("SQL", "rid")) << results[static_cast<std::size_t>(i)].err;
    EXPECT_THAT(Seen(peers_->Receiver(), payload["sessionID"]),
                Lines(std::vector<std::string>{std::string("SQL columns: n/") + (i % 2 ? "INT" : "INT4"),
                                               fmt::format("SQL row: {}", i), "SQL halfclose", "SQL end OK"}));
    want.insert(Record(payload["service"], payload["sql"], ""));
  }
  const auto log = QueryLog(dir.path() + "/querylog");
  EXPECT_EQ(std::multiset<std::string>(log.begin(), log.end()), want) << Joined(log);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() + "/querylog")) ++files;
  EXPECT_GT(files, 5u) << "the log did not rotate: the test lost its point";
}

// One change of one name, as the store applies it.
struct Op {
  enum Kind { Add, Update, Remove } kind;
  std::string tag;  // the entry's texts, for Add and Update
};

// The outcome that `op` reports on state `s`, and the state it leaves.
std::string Apply(const Op& op, std::optional<std::string>& s) {
  switch (op.kind) {
    case Op::Add:
      if (s) return "AddService CONFIGURATION_ERROR: config already exists";
      s = op.tag;
      return "AddService OK: ";
    case Op::Update:
      if (!s) return "UpdateService INTERNAL_ERROR: *config doesn't exist";
      s = op.tag;
      return "UpdateService OK: ";
    case Op::Remove:
      if (!s) return "RemoveService INTERNAL_ERROR: *service doesn't exist";
      s.reset();
      return "RemoveService OK: ";
  }
  return "";
}

bool Matches(const std::string& got, const std::string& want) {
  const auto star = want.find('*');
  if (star == std::string::npos) return got == want;
  return got.starts_with(want.substr(0, star)) && got.ends_with(want.substr(star + 1));
}

// Adds, updates and removes of one name race each other, beside a name
// nobody touches. Every content a reader sees, the final file and every
// outcome are those of one serial order of the same operations.
TEST_F(Concurrency, RacingChangesOfOneName) {
  const std::vector<Op> ops = {{Op::Add, "a1"}, {Op::Add, "a2"}, {Op::Update, "u1"}, {Op::Update, "u2"}, {Op::Remove, ""}};
  const Sealed keep = Entry("keep");
  auto fileWith = [&](const std::optional<std::string>& s) {
    std::map<std::string, Sealed> m = {{"keep", keep}};
    if (s) m["name"] = Entry(*s);
    return FileOf(m);
  };
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::optional<std::string> initial = round % 2 ? std::optional<std::string>("start") : std::nullopt;
    TempDir dir;
    RunSpec run;
    run.services = fileWith(initial);
    peers_->Prepare(dir, run);
    Watcher watcher(dir.path() + "/services.json");
    const std::string S = fmt::format("10.2.0.3_r{}op", round);
    const auto results = Overlapping(dir, run, static_cast<int>(ops.size()), [&](int i) {
      const Op& op = ops[static_cast<std::size_t>(i)];
      const Sealed e = Entry(op.tag);
      json payload = {{"service", "name"}, {"sessionID", S + std::to_string(i)}};
      if (op.kind != Op::Remove) {
        payload["config"] = e.cfg;
        payload["key"] = e.key;
      }
      const char* action = op.kind == Op::Add ? "add_service" : op.kind == Op::Update ? "update_service" : "remove_service";
      return std::pair<std::string, json>{action, payload};
    });
    const auto& seen = watcher.Stop();
    std::vector<std::string> outcomes;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto lines = Seen(peers_->Receiver(), S + std::to_string(i));
      ASSERT_EQ(lines.size(), 2u) << Joined(lines) << results[i].err;
      outcomes.push_back(lines[0]);
    }
    const std::string final = dir.Read("services.json");

    // Every serial order that gives these outcomes and this file, and the
    // contents it passes through.
    std::vector<std::size_t> order(ops.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::set<std::string> reachable;
    int orders = 0;
    do {
      std::optional<std::string> s = initial;
      std::vector<std::string> passed = {fileWith(s)};
      bool fits = true;
      for (std::size_t k : order) {
        fits = fits && Matches(outcomes[k], Apply(ops[k], s));
        passed.push_back(fileWith(s));
      }
      if (fits && fileWith(s) == final) {
        ++orders;
        reachable.insert(passed.begin(), passed.end());
      }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(orders, 0) << "no serial order explains the outcomes\n" << Joined(outcomes) << final;
    for (const auto& content : seen) {
      EXPECT_TRUE(reachable.contains(content)) << "a reader saw:\n" << content;
    }
  }
}

}  // namespace

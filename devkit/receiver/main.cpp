// devkit-receiver: plays the reporting service for people and tests. A gRPC
// server over TLS implementing the seven methods; prints what arrives in a
// readable form and, on request, one JSON object per message. It can
// misbehave on purpose so that the client's failure paths can be exercised.
// With --count-only it is the cheapest possible sink for benchmarks: it
// only counts, and prints one line per call and one on exit.
//
// JSON lines (--json FILE), flushed per line, one object per event:
//   {"method":"SQL","sessionid":"...","x-request-forwarded-ip":"...","kind":K, ...}
// kinds: "metadata" (meta: [{name, dbtype}]), "chunk" (data: [...]),
// "records" (logs: [...]), "error" (err: code name, code: number,
// description), "services" (service: {name: text}), "halfclose" (the client
// ended its stream), "end" (status: "OK" or the gRPC code name returned,
// message). Byte strings are JSON strings when they are valid UTF-8, else
// objects {"base64": "..."}.
// With --count-only, instead, one object per call when it ends:
//   {"method":..., "sessionid":..., "x-request-forwarded-ip":..., "kind":"count",
//    "messages":M, "rows":R, "values":V, "bytes":B, "errors":E, "status":...}

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "reporting/call_context.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/gotext.h"
#include "support/utf8.h"
#include "tarnwell.grpc.pb.h"

namespace {

using nlohmann::json;

json Bytes(const std::string& b) {
  if (support::ValidUTF8(b)) return b;
  return json{{"base64", support::Base64Encode(b)}};
}

// Appends the readable form of one value: as it is when it is plain text,
// else quoted. Plain ASCII, the common case, is settled in one pass.
void AppendShown(std::string& out, std::string_view v) {
  bool ascii = true;
  for (unsigned char c : v) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) {
    out += v;
    return;
  }
  bool plain = support::ValidUTF8(v);
  for (unsigned char c : v) plain = plain && c >= 0x20 && c != 0x7f;
  out += plain ? std::string(v) : support::Quote(v);
}

std::string Show(std::string_view v) {
  std::string s;
  AppendShown(s, v);
  return s;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? " | " : "") + parts[i];
  return s;
}

struct Options {
  std::set<std::string> fail;
  long dropAfter = -1;
  long stallAfter = -1;
  std::chrono::nanoseconds confirmDelay{0};
  bool refuseConfirm = false;
  bool countOnly = false;
};

// Everything printed goes through here, one write per batch of whole lines,
// so lines of concurrent calls never mix and a chunk costs one system call.
class Output {
 public:
  explicit Output(std::ofstream* json) : json_(json) {}

  // `lines`: one or more lines, each ending in a line feed.
  void Human(std::string_view lines) {
    std::lock_guard lk(m_);
    while (!lines.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, lines.data(), lines.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads any more: nothing useful to do
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool WantsJson() const { return json_ != nullptr; }
  void Json(const json& j) {
    if (!json_) return;
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    std::lock_guard lk(m_);
    // Flushed per line: tests read the file while calls go on.
    *json_ << line << std::flush;
  }

 private:
  std::mutex m_;
  std::ofstream* json_;
};

// What --count-only adds up, per call and over the whole run.
struct Counts {
  long messages = 0, rows = 0, values = 0, bytes = 0, errors = 0;

  std::string Text() const {
    return fmt::format("messages={} rows={} values={} bytes={} errors={}", messages, rows, values, bytes, errors);
  }
};

class Totals {
 public:
  void Add(const Counts& c) {
    std::lock_guard lk(m_);
    ++calls_;
    sum_.messages += c.messages;
    sum_.rows += c.rows;
    sum_.values += c.values;
    sum_.bytes += c.bytes;
    sum_.errors += c.errors;
  }
  std::string Text() const {
    std::lock_guard lk(m_);
    return fmt::format("calls={} {}", calls_, sum_.Text());
  }

 private:
  mutable std::mutex m_;
  long calls_ = 0;
  Counts sum_;
};

// One call as the receiver sees it: its metadata and what it printed so far,
// or with --count-only what it counted.
class Call {
 public:
  Call(Output& out, Totals* totals, std::string method, const grpc::ServerContextBase& ctx)
      : out_(out), totals_(totals), method_(std::move(method)), ctx_(&ctx) {
    const auto& md = ctx.client_metadata();
    auto get = [&](const char* key) {
      auto it = md.find(key);
      return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
    };
    session_ = get("sessionid");
    forwarded_ = get("x-request-forwarded-ip");
    Say(fmt::format("call sessionid={} x-request-forwarded-ip={}", support::Quote(session_),
                    support::Quote(forwarded_)));
  }

  void Say(const std::string& text) {
    if (!totals_) out_.Human(fmt::format("[{}] {}\n", method_, text));
  }

  // Whether the client has given the call up (or the server is ending).
  bool Cancelled() const { return ctx_->IsCancelled(); }

  void Record(const std::string& kind, json fields = json::object()) {
    if (!out_.WantsJson() || totals_) return;
    out_.Json(Envelope(kind, std::move(fields)));
  }

  void Metadata(const tarnwell::Data::Metadata& m) {
    columns_ = static_cast<std::size_t>(m.meta_size());
    ++counts_.messages;
    if (totals_) return;
    std::vector<std::string> names, types;
    for (const auto& c : m.meta()) {
      names.push_back(Show(c.name()));
      types.push_back(Show(c.dbtype()));
    }
    Say("columns: " + Join(names));
    Say("types:   " + Join(types));
    if (!out_.WantsJson()) return;
    json meta = json::array();
    for (const auto& c : m.meta()) meta.push_back({{"name", Bytes(c.name())}, {"dbtype", Bytes(c.dbtype())}});
    Record("metadata", {{"meta", meta}});
  }

  // --count-only: a chunk of `values` values of `bytes` bytes in all.
  void CountChunk(long values, long bytes) {
    ++counts_.messages;
    counts_.values += values;
    if (columns_ > 0) counts_.rows += values / static_cast<long>(columns_);
    counts_.bytes += bytes;
  }

  // --count-only: log records, each one value.
  void CountRecords(long values, long bytes) {
    ++counts_.messages;
    counts_.rows += values;
    counts_.values += values;
    counts_.bytes += bytes;
  }

  void Chunk(const tarnwell::Data::Chunk& c) {
    const std::size_t n = static_cast<std::size_t>(c.data_size());
    if (totals_) {
      long bytes = 0;
      for (const auto& v : c.data()) bytes += static_cast<long>(v.size());
      CountChunk(static_cast<long>(n), bytes);
      return;
    }
    ++counts_.messages;
    // A chunk holds whole rows; regroup them by the column count. All its
    // lines go out in one write.
    std::string lines;
    const std::string prefix = "[" + method_ + "] ";
    if (columns_ > 0 && n % columns_ == 0) {
      for (std::size_t r = 0; r < n; r += columns_) {
        lines += prefix;
        lines += "row:     ";
        for (std::size_t k = 0; k < columns_; ++k) {
          if (k) lines += " | ";
          AppendShown(lines, c.data(static_cast<int>(r + k)));
        }
        lines += '\n';
      }
    } else {
      lines = fmt::format("{}chunk of {} values (does not fit {} columns): ", prefix, n, columns_);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) lines += " | ";
        AppendShown(lines, c.data(static_cast<int>(i)));
      }
      lines += '\n';
    }
    out_.Human(lines);
    if (!out_.WantsJson()) return;
    json data = json::array();
    for (const auto& v : c.data()) data.push_back(Bytes(v));
    Record("chunk", {{"data", data}});
  }

  void Records(const tarnwell::Log::Records& r) {
    if (totals_) {
      long bytes = 0;
      for (const auto& v : r.logs()) bytes += static_cast<long>(v.size());
      CountRecords(r.logs_size(), bytes);
      return;
    }
    ++counts_.messages;
    std::string lines;
    for (const auto& v : r.logs()) {
      lines += "[" + method_ + "] log: ";
      AppendShown(lines, v);
      lines += '\n';
    }
    out_.Human(lines);
    if (!out_.WantsJson()) return;
    json logs = json::array();
    for (const auto& v : r.logs()) logs.push_back(Bytes(v));
    Record("records", {{"logs", logs}});
  }

  void Error(const tarnwell::Error& e) {
    ++counts_.messages;
    if (e.err() != tarnwell::OK) ++counts_.errors;
    Say(fmt::format("error: {} {}", tarnwell::Errors_Name(e.err()), support::Quote(e.description())));
    Record("error", {{"err", tarnwell::Errors_Name(e.err())},
                     {"code", static_cast<int>(e.err())},
                     {"description", Bytes(e.description())}});
  }

  void Services(const tarnwell::ServiceConfig::Config& c) {
    ++counts_.messages;
    counts_.rows += c.service_size();
    const std::map<std::string, std::string> sorted(c.service().begin(), c.service().end());
    json service = json::object();
    if (sorted.empty()) Say("services: none");
    for (const auto& [k, v] : sorted) {
      counts_.bytes += static_cast<long>(v.size());
      if (!totals_) Say(fmt::format("service: {} = {}", Show(k), Show(v)));
      if (out_.WantsJson()) service[k] = Bytes(v);
    }
    Record("services", {{"service", service}});
  }

  void Empty() {
    ++counts_.messages;
    Say("empty message");
    Record("empty");
  }

  void HalfClose() {
    Say("half-close");
    Record("halfclose");
  }

  grpc::Status End(grpc::Status st) {
    const std::string code = reporting::StatusCodeName(st.error_code());
    if (totals_) {
      // Written before the status goes back, so a client that has its
      // confirmation finds the line already there.
      totals_->Add(counts_);
      out_.Human(fmt::format("[{}] count: {} status={}\n", method_, counts_.Text(), code));
      if (out_.WantsJson()) {
        out_.Json(Envelope("count", {{"messages", counts_.messages},
                                     {"rows", counts_.rows},
                                     {"values", counts_.values},
                                     {"bytes", counts_.bytes},
                                     {"errors", counts_.errors},
                                     {"status", code}}));
      }
      return st;
    }
    if (st.ok()) {
      Say("confirmed");
    } else {
      Say(fmt::format("ended with {}: {}", code, st.error_message()));
    }
    Record("end", {{"status", code}, {"message", st.error_message()}});
    return st;
  }

 private:
  json Envelope(const std::string& kind, json fields) const {
    json j = {{"method", method_}, {"sessionid", Bytes(session_)}, {"x-request-forwarded-ip", Bytes(forwarded_)},
              {"kind", kind}};
    for (auto& [k, v] : fields.items()) j[k] = v;
    return j;
  }

  Output& out_;
  Totals* totals_;  // set: count only
  std::string method_;
  const grpc::ServerContextBase* ctx_;
  std::string session_;
  std::string forwarded_;
  std::size_t columns_ = 0;
  Counts counts_;
};

void ShowData(Call& call, const tarnwell::Data& m) {
  switch (m.msg_case()) {
    case tarnwell::Data::kMetadata: call.Metadata(m.metadata()); break;
    case tarnwell::Data::kChunk: call.Chunk(m.chunk()); break;
    case tarnwell::Data::kError: call.Error(m.error()); break;
    case tarnwell::Data::MSG_NOT_SET: call.Empty(); break;
  }
}

void ShowLog(Call& call, const tarnwell::Log& m) {
  switch (m.msg_case()) {
    case tarnwell::Log::kRecords: call.Records(m.records()); break;
    case tarnwell::Log::kError: call.Error(m.error()); break;
    case tarnwell::Log::MSG_NOT_SET: call.Empty(); break;
  }
}

class Receiver : public tarnwell::Tarnwell::Service {
 public:
  // Set up before the server starts.
  void Setup(Output& out, Options opt) {
    out_ = &out;
    opt_ = std::move(opt);
  }

  std::string TotalsText() const { return totals_.Text(); }

  grpc::Status SQL(grpc::ServerContext* ctx, grpc::ServerReader<tarnwell::Data>* reader,
                   tarnwell::Confirm*) override {
    Call call(*out_, Counting(), "SQL", *ctx);
    return Stream<tarnwell::Data>(*ctx, call, reader, [&](const tarnwell::Data& m) { ShowData(call, m); });
  }

  grpc::Status ReadLog(grpc::ServerContext* ctx, grpc::ServerReader<tarnwell::Log>* reader,
                       tarnwell::Confirm*) override {
    Call call(*out_, Counting(), "ReadLog", *ctx);
    return Stream<tarnwell::Log>(*ctx, call, reader, [&](const tarnwell::Log& m) { ShowLog(call, m); });
  }

  grpc::Status TestConnection(grpc::ServerContext* ctx, const tarnwell::Error* req, tarnwell::Confirm*) override {
    return Outcome("TestConnection", *ctx, *req);
  }
  grpc::Status AddService(grpc::ServerContext* ctx, const tarnwell::Error* req, tarnwell::Confirm*) override {
    return Outcome("AddService", *ctx, *req);
  }
  grpc::Status UpdateService(grpc::ServerContext* ctx, const tarnwell::Error* req, tarnwell::Confirm*) override {
    return Outcome("UpdateService", *ctx, *req);
  }
  grpc::Status RemoveService(grpc::ServerContext* ctx, const tarnwell::Error* req, tarnwell::Confirm*) override {
    return Outcome("RemoveService", *ctx, *req);
  }

  grpc::Status ReadServices(grpc::ServerContext* ctx, const tarnwell::ServiceConfig* req,
                            tarnwell::Confirm*) override {
    Call call(*out_, Counting(), "ReadServices", *ctx);
    switch (req->msg_case()) {
      case tarnwell::ServiceConfig::kConfig: call.Services(req->config()); break;
      case tarnwell::ServiceConfig::kError: call.Error(req->error()); break;
      case tarnwell::ServiceConfig::MSG_NOT_SET: call.Empty(); break;
    }
    if (opt_.fail.contains("ReadServices")) return call.End(Failed("ReadServices"));
    return Confirm(call);
  }

 protected:
  Totals* Counting() { return opt_.countOnly ? &totals_ : nullptr; }

  static grpc::Status Failed(const std::string& method) {
    return {grpc::StatusCode::INTERNAL, fmt::format("{} set to fail", method)};
  }

  grpc::Status Confirm(Call& call) {
    // Waited out in steps, so that a call the client gave up (or a server
    // that is ending) does not sit out the whole delay.
    const auto until = std::chrono::steady_clock::now() + opt_.confirmDelay;
    while (std::chrono::steady_clock::now() < until && !call.Cancelled()) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                                      std::chrono::milliseconds(20)));
    }
    if (opt_.refuseConfirm) return call.End({grpc::StatusCode::FAILED_PRECONDITION, "confirmation refused"});
    return call.End(grpc::Status::OK);
  }

  grpc::Status Outcome(const std::string& method, grpc::ServerContext& ctx, const tarnwell::Error& req) {
    Call call(*out_, Counting(), method, ctx);
    call.Error(req);
    if (opt_.fail.contains(method)) return call.End(Failed(method));
    return Confirm(call);
  }

  template <class Msg, class Show>
  grpc::Status Stream(grpc::ServerContext& ctx, Call& call, grpc::ServerReader<Msg>* reader, Show show) {
    const std::string method = std::is_same_v<Msg, tarnwell::Data> ? "SQL" : "ReadLog";
    if (opt_.fail.contains(method)) return call.End(Failed(method));
    // Each message is parsed into an arena that is emptied after it: a
    // chunk's oneof member would otherwise be freed and rebuilt, a heap
    // string per value, for every message.
    std::vector<char> first(std::size_t{1} << 20);
    google::protobuf::ArenaOptions ao;
    ao.initial_block = first.data();
    ao.initial_block_size = first.size();
    google::protobuf::Arena arena(ao);
    long n = 0;
    for (;;) {
      Msg* m = google::protobuf::Arena::CreateMessage<Msg>(&arena);
      if (!reader->Read(m)) break;
      show(*m);
      arena.Reset();
      ++n;
      if (opt_.dropAfter >= 0 && n >= opt_.dropAfter) {
        return call.End({grpc::StatusCode::ABORTED, fmt::format("stream dropped after {} messages", n)});
      }
      if (opt_.stallAfter >= 0 && n >= opt_.stallAfter) {
        // Reads nothing more while the connection lives on (its pings are
        // answered): the client's writes wait once the window is full.
        while (!ctx.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return call.End({grpc::StatusCode::CANCELLED, fmt::format("stream stalled after {} messages", n)});
      }
    }
    call.HalfClose();
    return Confirm(call);
  }

  Output* out_ = nullptr;
  Options opt_;
  Totals totals_;
};

// Reads a message's bytes part by part, as gRPC holds them, and counts its
// values when it is exactly one field 1 (a Data chunk, or Log records) made
// of nothing but fields 1 (the values), as the plugin sends them. No copy
// and no parser: at a million values a benchmark's sink must cost little
// beside the plugin it measures.
class ValueCount {
 public:
  explicit ValueCount(std::size_t size) : left_(size) {}

  // False once the bytes are not of that form.
  bool Feed(std::string_view part) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    const auto* end = p + part.size();
    left_ -= part.size();
    while (p < end) {
      // Most values lie whole inside a part: read them in one step.
      if (state_ == State::kTag && end - p >= 6) {
        if (*p != kField1Bytes) return false;
        const unsigned char* q = p + 1;
        std::uint64_t len = 0;
        int shift = 0;
        for (; shift <= 28 && (*q & 0x80); shift += 7) len |= static_cast<std::uint64_t>(*q++ & 0x7f) << shift;
        if (shift > 28) return false;
        len |= static_cast<std::uint64_t>(*q++) << shift;
        if (len <= static_cast<std::uint64_t>(end - q)) {
          ++values_;
          bytes_ += static_cast<long>(len);
          p = q + len;
          continue;
        }
      }
      switch (state_) {
        case State::kOuterTag:
        case State::kTag:
          if (*p++ != kField1Bytes) return false;
          state_ = state_ == State::kOuterTag ? State::kOuterLen : State::kLen;
          len_ = 0;
          shift_ = 0;
          break;
        case State::kOuterLen:
        case State::kLen: {
          const unsigned char c = *p++;
          if (shift_ > 28) return false;
          len_ |= static_cast<std::uint64_t>(c & 0x7f) << shift_;
          shift_ += 7;
          if (c >= 0x80) break;
          if (state_ == State::kOuterLen) {
            // The one field spans the rest of the message.
            if (len_ != static_cast<std::uint64_t>(end - p) + left_) return false;
            state_ = State::kTag;
          } else {
            ++values_;
            bytes_ += static_cast<long>(len_);
            state_ = State::kSkip;
          }
          break;
        }
        case State::kSkip: {
          const auto n = std::min<std::uint64_t>(len_, static_cast<std::uint64_t>(end - p));
          p += n;
          len_ -= n;
          if (len_ == 0) state_ = State::kTag;
          break;
        }
      }
      // A value's bytes that end exactly here are skipped at once.
      if (state_ == State::kSkip && len_ == 0) state_ = State::kTag;
    }
    return true;
  }

  // The values and their bytes, once every part was fed and formed them.
  std::optional<std::pair<long, long>> Result() const {
    if (left_ != 0 || state_ != State::kTag) return std::nullopt;
    return std::pair{values_, bytes_};
  }

 private:
  static constexpr unsigned char kField1Bytes = 0x0a;  // field 1, length-delimited
  enum class State { kOuterTag, kOuterLen, kTag, kLen, kSkip };
  State state_ = State::kOuterTag;
  std::size_t left_;  // bytes not fed yet
  std::uint64_t len_ = 0;
  int shift_ = 0;
  long values_ = 0, bytes_ = 0;
};

std::optional<std::pair<long, long>> OnlyValues(const grpc::ByteBuffer& msg) {
  std::vector<grpc::Slice> parts;
  if (!msg.Dump(&parts).ok()) return std::nullopt;
  ValueCount count(msg.Length());
  for (const auto& s : parts) {
    if (!count.Feed({reinterpret_cast<const char*>(s.begin()), s.size()})) return std::nullopt;
  }
  return count.Result();
}

// With --count-only, SQL and ReadLog streams are not parsed into messages: a
// chunk's or records' values are counted from the message's bytes, which
// is most of what a benchmark sends; anything else is parsed as usual.
// Otherwise the sink would cost more than the plugin it measures.
class CountingReceiver final
    : public tarnwell::Tarnwell::WithRawCallbackMethod_SQL<tarnwell::Tarnwell::WithRawCallbackMethod_ReadLog<Receiver>> {
 public:
  grpc::ServerReadReactor<grpc::ByteBuffer>* SQL(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* reply) override {
    return new Counter(*this, "SQL", *ctx, reply);
  }
  grpc::ServerReadReactor<grpc::ByteBuffer>* ReadLog(grpc::CallbackServerContext* ctx,
                                                     grpc::ByteBuffer* reply) override {
    return new Counter(*this, "ReadLog", *ctx, reply);
  }

 private:
  class Counter final : public grpc::ServerReadReactor<grpc::ByteBuffer> {
   public:
    Counter(CountingReceiver& owner, const std::string& method, const grpc::CallbackServerContext& ctx,
            grpc::ByteBuffer* reply)
        : owner_(owner), sql_(method == "SQL"), call_(*owner.out_, owner.Counting(), method, ctx) {
      // The confirmation: an empty message.
      grpc::Slice empty;
      *reply = grpc::ByteBuffer(&empty, 1);
      if (owner_.opt_.fail.contains(method)) {
        Finish(call_.End(Failed(method)));
        return;
      }
      StartRead(&buf_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        call_.HalfClose();
        Finish(owner_.Confirm(call_));
        return;
      }
      if (const auto counted = OnlyValues(buf_)) {
        buf_.Clear();
        if (sql_) call_.CountChunk(counted->first, counted->second);
        else call_.CountRecords(counted->first, counted->second);
      } else {
        grpc::Slice whole;
        if (!buf_.DumpToSingleSlice(&whole).ok()) {
          Finish(call_.End({grpc::StatusCode::INTERNAL, "cannot read the message"}));
          return;
        }
        buf_.Clear();
        if (!Show({reinterpret_cast<const char*>(whole.begin()), whole.size()})) {
          Finish(call_.End({grpc::StatusCode::INTERNAL, "cannot parse the message"}));
          return;
        }
      }
      if (owner_.opt_.dropAfter >= 0 && ++messages_ >= owner_.opt_.dropAfter) {
        Finish(call_.End({grpc::StatusCode::ABORTED, fmt::format("stream dropped after {} messages", messages_)}));
        return;
      }
      StartRead(&buf_);
    }

    void OnDone() override { delete this; }

   private:
    bool Show(std::string_view bytes) {
      const int size = static_cast<int>(bytes.size());
      if (sql_) {
        tarnwell::Data m;
        if (!m.ParseFromArray(bytes.data(), size)) return false;
        ShowData(call_, m);
      } else {
        tarnwell::Log m;
        if (!m.ParseFromArray(bytes.data(), size)) return false;
        ShowLog(call_, m);
      }
      return true;
    }

    CountingReceiver& owner_;
    const bool sql_;
    Call call_;
    grpc::ByteBuffer buf_;
    long messages_ = 0;
  };
};

std::optional<std::string> ReadFile(const std::string& path) {
  auto data = support::ReadFile(path, std::size_t{16} << 20);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory a message was read into is kept for the next one, not handed
  // back to the system and faulted in again: a sink at a million-row
  // stream must cost little beside the plugin it measures.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  CLI::App app{
      "Plays the reporting service (gRPC over TLS, all seven methods) and prints what the plugin\n"
      "sends, readably: a call line with its metadata, column names and types, rows, outcome\n"
      "codes, service maps, log records, and how the call ended. Prints \"listening on HOST:PORT\"\n"
      "first; runs until SIGINT or SIGTERM.\n\n"
      "With --count-only it prints nothing per message, for benchmarks; only one line per call\n"
      "when it ends, and one with the totals on exit:\n"
      "  [METHOD] count: messages=M rows=R values=V bytes=B errors=E status=CODE\n"
      "  total: calls=C messages=M rows=R values=V bytes=B errors=E\n"
      "rows: whole result rows (values / columns) and log records; values: the values of\n"
      "all chunks and records; bytes: the sum of their lengths (and of the texts of a\n"
      "service map); errors: outcome messages whose code is not OK.\n\n"
      "Example:\n"
      "  devkit-receiver --cert srv.crt --key srv.key --listen 127.0.0.1:50051 --json calls.jsonl"};
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile, jsonFile, delay;
  std::vector<std::string> fail;
  Options opt;
  app.add_option("--listen", listen, "listen address, HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--cert", certFile, "server certificate chain, PEM")->required();
  app.add_option("--key", keyFile, "server private key, PEM")->required();
  app.add_option("--json", jsonFile, "also write every message as one JSON object per line to this file");
  app.add_option("--fail", fail, "answer this method with an Internal error status (repeatable)")
      ->check(CLI::IsMember({"SQL", "ReadLog", "TestConnection", "AddService", "ReadServices", "UpdateService",
                             "RemoveService"}));
  app.add_option("--drop-after", opt.dropAfter,
                 "end SQL and ReadLog calls with an Aborted status after receiving N messages");
  app.add_option("--stall-after", opt.stallAfter,
                 "stop reading SQL and ReadLog calls after N messages, and never end them (not with --count-only)");
  app.add_option("--confirm-delay", delay, "wait this long before confirming (as 1.5s or 300ms)");
  app.add_flag("--refuse-confirm", opt.refuseConfirm,
               "answer with a FailedPrecondition status instead of the confirmation");
  app.add_flag("--count-only", opt.countOnly,
               "only count rows, values and bytes; print one count line per call and the totals on exit "
               "(with --json: one \"count\" object per call)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  opt.fail.insert(fail.begin(), fail.end());
  if (!delay.empty()) {
    auto d = support::ParseDuration(delay);
    if (!d) {
      std::cerr << "devkit-receiver: --confirm-delay: " << d.error().message() << '\n';
      return 2;
    }
    opt.confirmDelay = *d;
  }
  const auto cert = ReadFile(certFile);
  const auto key = ReadFile(keyFile);
  if (!cert || !key) {
    std::cerr << "devkit-receiver: cannot read " << (!cert ? certFile : keyFile) << '\n';
    return 2;
  }
  std::ofstream jsonOut;
  if (!jsonFile.empty()) {
    jsonOut.open(jsonFile, std::ios::trunc);
    if (!jsonOut) {
      std::cerr << "devkit-receiver: cannot write " << jsonFile << '\n';
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before gRPC starts threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Output out(jsonFile.empty() ? nullptr : &jsonOut);
  std::unique_ptr<Receiver> service;
  if (opt.countOnly) {
    service = std::make_unique<CountingReceiver>();
  } else {
    service = std::make_unique<Receiver>();
  }
  service->Setup(out, opt);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({*key, *cert});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(service.get());
  // The plugin pings every 10 s, also without calls: let it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "devkit-receiver: cannot listen on " << listen << '\n';
    return 1;
  }
  const std::string host = listen.substr(0, listen.rfind(':'));
  out.Human(fmt::format("listening on {}:{}\n", host, port));

  int sig = 0;
  sigwait(&sigs, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (opt.countOnly) out.Human("total: " + service->TotalsText() + "\n");
  return 0;
}

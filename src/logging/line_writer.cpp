/*
 * Formats log lines and writes them to standard output, standard error, a rotating file or
 * nowhere. Create registers a LineWriter under a unique name and opens its destination, and Lookup
 * finds it again by that name. The level methods all end in Write, which drops disabled levels,
 * builds the line with FormatLine and passes it to the current sink. One mutex guards the
 * registry, and each writer has its own for swapping its sink.
 */
#include "logging/line_writer.h"

#include <unistd.h>

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "support/process.h"
#include "support/path.h"
#include "support/os.h"

namespace logging {
namespace {

// Borrows the descriptor and has no code to close it, so replacing this sink leaves standard
// output or error open for the rest of the process.
class Fd final : public Sink {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write call per line; a short write is not retried (write results
    // are ignored by design).
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

class NoOutput final : public Sink {
 public:
  void Write(std::string_view) override {}
};

// Closing a writer handed to SetSink must not close what it wraps.
class NoClose final : public Sink {
 public:
  explicit NoClose(std::unique_ptr<Sink> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { w_->Write(line); }

 private:
  // Owned all the same: the wrapped sink is destroyed together with this wrapper.
  std::unique_ptr<Sink> w_;
};

std::string ProgramBase() { return support::BasePath(support::ProgramPath()); }

std::mutex g_registryMu;
// Callers must hold g_registryMu while they use the returned map. The map is allocated once and
// never deleted, so registered writers stay alive through static destruction. It starts with
// "Discard-Logger", which makes that name unavailable to Create.
std::map<std::string, std::shared_ptr<LineWriter>, std::less<>>& Registry() {
  static auto* r = [] {
    auto* m = new std::map<std::string, std::shared_ptr<LineWriter>, std::less<>>();
    WriterConfig c;
    c.Name = "Discard-Logger";
    c.Destination = Destination::Discard;
    auto l = std::make_shared<LineWriter>(c, "-");
    l->SelectOutput();
    m->emplace(c.Name, std::move(l));
    return m;
  }();
  return *r;
}

}  // namespace

std::unique_ptr<Sink> FdSink(int fd) { return std::make_unique<Fd>(fd); }
std::unique_ptr<Sink> DiscardSink() { return std::make_unique<NoOutput>(); }

LineWriter::LineWriter(WriterConfig cfg, std::string host) : cfg_(std::move(cfg)), host_(std::move(host)) {}

LineWriter::~LineWriter() {
  if (writer_) writer_->Close();
}

// Closes the previous sink before opening the next, all under the lock, so no caller picks up a
// half-replaced writer.
void LineWriter::SelectOutput() {
  std::lock_guard lk(mu_);
  if (writer_) writer_->Close();
  switch (cfg_.Destination) {
    case Destination::Stdout: writer_ = FdSink(STDOUT_FILENO); break;
    case Destination::Stderr: writer_ = FdSink(STDERR_FILENO); break;
    case Destination::Discard: writer_ = DiscardSink(); break;
    case Destination::File:
      // Limits that are zero or negative fall back to 20 for size, 5 for backups and 30 for age.
      writer_ = RotatingFileSink(FileName(cfg_), cfg_.MaxSize > 0 ? cfg_.MaxSize : 20,
                                 cfg_.MaxBackups > 0 ? cfg_.MaxBackups : 5, cfg_.MaxAge > 0 ? cfg_.MaxAge : 30);
      break;
  }
}

void LineWriter::SetSink(std::unique_ptr<Sink> w) {
  std::lock_guard lk(mu_);
  if (writer_) writer_->Close();
  writer_ = std::make_shared<NoClose>(std::move(w));
}

void LineWriter::Debug(std::string_view tx, std::string_view msg, Loc loc) { Write(Level::Debug, tx, msg, loc); }
void LineWriter::Info(std::string_view tx, std::string_view msg, Loc loc) { Write(Level::Info, tx, msg, loc); }
void LineWriter::Trace(std::string_view tx, std::string_view msg, Loc loc) { Write(Level::Trace, tx, msg, loc); }
void LineWriter::Warn(std::string_view tx, std::string_view msg, Loc loc) { Write(Level::Warn, tx, msg, loc); }
void LineWriter::Error(std::string_view tx, std::string_view code, std::string_view msg, Loc loc) {
  // Checked here as well as in Write, to spare the formatting when the level is off.
  if (!Enabled(Level::Error)) return;
  Write(Level::Error, tx, fmt::format("{} {}", code, msg), loc);
}
// Only writes the line; it returns normally and does not end the process.
void LineWriter::Fatal(std::string_view tx, std::string_view code, std::string_view msg, Loc loc) {
  if (!Enabled(Level::Fatal)) return;
  Write(Level::Fatal, tx, fmt::format("{} {}", code, msg), loc);
}

void LineWriter::Write(Level level, std::string_view tx, std::string_view msg, const Loc& loc) {
  if (!Enabled(level)) return;
  const std::string service = cfg_.ServiceName.empty() ? ProgramBase() : cfg_.ServiceName;
  const std::string line = FormatLine(host_, service, tx, loc.file_name(), loc.line(), level, msg);
  // The sink is copied under the lock but written to outside it. A slow write then does not hold
  // up a swap, and the copy keeps the sink alive until the line is out.
  std::shared_ptr<Sink> w;
  {
    std::lock_guard lk(mu_);
    w = writer_;
  }
  if (w) w->Write(line);
}

std::string FormatLine(std::string_view host, std::string_view service, std::string_view tx, std::string_view file,
                       unsigned line, Level level, std::string_view msg) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::tm tm = support::UtcTime(ts.tv_sec);
  std::string_view base = file;
  if (const auto p = base.rfind('/'); p != std::string_view::npos) base.remove_prefix(p + 1);
  if (base.empty()) {
    base = "????";
    line = 0;
  }
  // The time is UTC with microseconds: 1234567 ns is cut to 1234 and padded to "001234". tm counts
  // years from 1900 and months from 0, hence the additions.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {} {} {} {}:{}: {} {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000, host,
                                service, tx, base, line, LevelName(level), msg);
  // Ends the line with a newline unless the message brought one. The empty test comes first
  // because back() needs at least one character.
  if (msg.empty() || msg.back() != '\n') out.push_back('\n');
  return out;
}

// A configured file name wins. Otherwise the log sits beside the program: for /opt/p/app, the name
// "My Log" gives /opt/p/app-MyLog.log, and an empty name or "app" gives /opt/p/app.log.
std::string FileName(const WriterConfig& cfg) {
  if (!cfg.FileName.empty()) return cfg.FileName;
  const std::string prog = support::ProgramPath();
  std::string base = support::BasePath(prog);
  if (!cfg.Name.empty() && cfg.Name != base) {
    std::string name;
    for (char c : cfg.Name)
      if (c != ' ') name.push_back(c);
    base += "-" + name;
  }
  return support::JoinPath(support::DirPath(prog), base + ".log");
}

support::Result<std::shared_ptr<LineWriter>> Create(WriterConfig cfg) {
  if (cfg.Name.empty()) cfg.Name = ProgramBase();
  // Held from the search to the insertion, so two callers with the same name cannot both succeed.
  std::lock_guard lk(g_registryMu);
  auto& reg = Registry();
  if (auto it = reg.find(cfg.Name); it != reg.end())
    return support::Fail(support::Error::Format("LoggerAlreadyInitialized for name :: {} and File :: {}", cfg.Name,
                                               FileName(cfg)));
  if (cfg.Filler.empty()) cfg.Filler = "-";
  cfg.FileName = FileName(cfg);
  auto log = std::make_shared<LineWriter>(cfg, support::Hostname(cfg.Filler));
  // Done before the writer is registered, so Lookup cannot return one without a sink.
  log->SelectOutput();
  reg.emplace(cfg.Name, log);
  return log;
}

// Returns null for a name that was never registered.
std::shared_ptr<LineWriter> Lookup(std::string_view name) {
  std::lock_guard lk(g_registryMu);
  auto& reg = Registry();
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second;
}

}  // namespace logging

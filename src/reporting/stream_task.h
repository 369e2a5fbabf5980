#pragma once
// The task behind SQL and ReadLog: open a client stream, then forward what
// arrives in the inbox (a header message, the pipe's chunks, the end of
// chunks, an error report) until the stream is confirmed or a send fails.
// One loop serves both; a small policy per stream says how each event
// becomes a message, and the SQL task alone logs.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging/logger.h"
#include "pipeline/pipe.h"
#include "reporting/frame.h"
#include "reporting/stream.h"
#include "reporting/task.h"
#include "support/error.h"
#include "support/gotext.h"
#include "tarnwell.pb.h"

namespace reporting::detail {

// The SQL stream: the result's metadata, then its rows in chunks, or an
// error report; each as one Data.
struct SQLMessages {
  using Event = std::variant<tarnwell::Data::Metadata, pipeline::Chunk, EndOfChunks, tarnwell::Error>;
  static constexpr const char* kMethod = "/tarnwell.Tarnwell/SQL";
  static constexpr std::string_view kChunkFailure = "failed to send chunk";

  static tarnwell::Data Wrap(tarnwell::Data::Metadata md) {
    tarnwell::Data m;
    *m.mutable_metadata() = std::move(md);
    return m;
  }
  static tarnwell::Data Wrap(tarnwell::Error e) {
    tarnwell::Data m;
    *m.mutable_error() = std::move(e);
    return m;
  }
};

// The ReadLog stream: query log records in chunks, or an error report; each
// as one Log. No header message.
struct LogMessages {
  using Event = std::variant<pipeline::Chunk, EndOfChunks, tarnwell::Error>;
  static constexpr const char* kMethod = "/tarnwell.Tarnwell/ReadLog";
  static constexpr std::string_view kChunkFailure = "failed to send log records";

  static tarnwell::Log Wrap(tarnwell::Error e) {
    tarnwell::Log m;
    *m.mutable_error() = std::move(e);
    return m;
  }
};

// Where a stream task's log lines go: the SQL task writes under its
// transaction id; a task without a logger writes nothing.
class TaskLog {
 public:
  TaskLog() = default;
  TaskLog(logging::Logger& log, std::string tx) : log_(&log), tx_(std::move(tx)) {}

  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) {
    if (log_) log_->Debugt(tx_, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    if (log_) log_->Errort(tx_, f, std::forward<A>(a)...);
  }

 private:
  logging::Logger* log_ = nullptr;
  std::string tx_;
};

// The chunk's size as the SQL task reports it: the number of byte strings
// times the length of the first one (rows rarely have equal widths; the
// figure is kept as the reporting side has always seen it).
inline std::size_t ReportedSize(const pipeline::Chunk& c) { return c.empty() ? 0 : c.size() * c.front().size(); }

// Whenever the task ends early it cancels the pipe first, so that the
// producer stops feeding it.
template <class M>
support::Error RunStream(Inbox<typename M::Event>& in, const std::shared_ptr<grpc::ChannelInterface>& channel,
                         const Context& c, pipeline::Pipe& pipe, TaskLog& log) {
  using support::Error;
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return support::DurationString(std::chrono::steady_clock::now() - t);
  };

  Stream s(M::kMethod);
  if (auto e = s.Start(c, channel)) {
    pipe.Cancel();
    return Error::Format("failed to start stream: {}", e);
  }
  auto confirm = [&]() -> Error {
    if (auto e = s.CloseAndRecv()) {
      log.Error("confirmationErr {}, stream {}", e, s.Describe());
      return Error::Format("failed to receive confirmation: {}", e);
    }
    return {};
  };

  for (;;) {
    std::optional<typename M::Event> ev = in.ch.recv();
    if (!ev) return Error::New("result queue closed");  // unreachable: the inbox is never closed
    // A value ends the task with that result; nothing goes on waiting.
    std::optional<Error> end = std::visit(
        [&]<class T>(T& v) -> std::optional<Error> {
          if constexpr (std::is_same_v<T, EndOfChunks>) {
            return confirm();
          } else if constexpr (std::is_same_v<T, tarnwell::Error>) {
            pipe.Cancel();
            if (auto e = s.Send(Frame::Message(M::Wrap(std::move(v))))) {
              log.Error("failed to send err {}", e);
              return Error::Format("failed to send error: {}", e);
            }
            return confirm();
          } else if constexpr (std::is_same_v<T, pipeline::Chunk>) {
            const auto t0 = std::chrono::steady_clock::now();
            Error e = s.Send(Frame::Chunk(v));  // serialised before it returns
            log.Debug("chunk size {} and took {}", ReportedSize(v), since(t0));
            if (e) {
              pipe.Cancel();
              log.Error("{}: {}", M::kChunkFailure, e);
              return Error::Format("{}: {}", M::kChunkFailure, e);
            }
            return std::nullopt;
          } else {  // the stream's header: the result's metadata
            const auto t0 = std::chrono::steady_clock::now();
            if (auto e = s.Send(Frame::Message(M::Wrap(std::move(v))))) {
              pipe.Cancel();
              log.Error("failed to send metadata: {}", e);
              return Error::Format("failed to send metadata: {}", e);
            }
            log.Debug("Metadata took {}", since(t0));
            return std::nullopt;
          }
        },
        *ev);
    if (end) return *end;
  }
}

}  // namespace reporting::detail

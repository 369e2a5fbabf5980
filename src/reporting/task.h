#pragma once
// The machinery behind every operation's task: one inbox that all of the
// task's input queues send into, and a detached thread that runs the task's
// body and delivers its one result.

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/pipe.h"
#include "reporting/client.h"
#include "support/chan.h"
#include "support/error.h"

namespace reporting::detail {

// The pipe's input was closed and its last chunk taken.
struct EndOfChunks {};

// A task's single inbox: every queue handed to the handler, and the pipe's
// delivery, send into it, so the task waits on all of them in one receive.
// `ended` is raised once the task takes nothing more; it releases every
// pending or later send.
template <class Event>
struct Inbox {
  support::Chan<Event> ch;
  std::stop_source ended;
};

// A queue for the handler: a send waits until the task takes the value, and
// gives up when the caller's token stops or the task has ended.
template <class T, class Event>
support::Sender<T> SenderInto(const std::shared_ptr<Inbox<Event>>& in) {
  return support::Sender<T>([in](T v, std::stop_token st) {
    std::stop_source either;
    std::stop_callback byCaller(st, [&either] { either.request_stop(); });
    std::stop_callback byTask(in->ended.get_token(), [&either] { either.request_stop(); });
    return in->ch.send(Event(std::in_place_type<T>, std::move(v)), either.get_token());
  });
}

// Makes the pipe's consumer side send into the inbox: a chunk is handed over
// on the producer's thread once the task takes it (the pipe adds its done
// signal), and closing the input hands over EndOfChunks. Neither waits past
// the task's end. The task's one receive thus sees chunks, the end and the
// handler's queues in the order they were handed over.
template <class Event>
pipeline::Delivery DeliveryInto(const std::shared_ptr<Inbox<Event>>& in) {
  return {SenderInto<pipeline::Chunk>(in), [in] { in->ch.send(Event(EndOfChunks{}), in->ended.get_token()); }};
}

// Runs `body(inbox)` on a detached thread (the process must be able to end
// while a task still waits) and delivers its one result. Everything the
// thread touches is owned by its lambda or shared. When no thread can be
// started, the task ends here: the pipe (if any) is cancelled and the result,
// "`failure`: reason", is already waiting.
template <class Event, class Body>
ResultChan StartTask(std::shared_ptr<Inbox<Event>> in, std::optional<pipeline::Pipe> pipe,
                     std::string_view failure, Body body) {
  auto result = std::make_shared<support::Chan<support::Error>>();
  try {
    std::thread([in, result, body = std::move(body)]() mutable {
      support::Error res;
      {
        // The body's references to the channel go before the result does, so
        // no gRPC object is released on this thread once the handler moves on.
        auto run = std::move(body);
        res = run(*in);
      }
      in->ended.request_stop();
      result->send(std::move(res));
    }).detach();
  } catch (const std::system_error& e) {
    if (pipe) pipe->Cancel();
    in->ended.request_stop();
    result = std::make_shared<support::Chan<support::Error>>(1);
    result->send(support::Error::Format("{}: {}", failure, e.what()));
  }
  return result;
}

}  // namespace reporting::detail

#pragma once
// What a result stream sends: a protobuf message, or a chunk of byte strings
// written to the wire straight from the chunk's buffer.
//
// A chunk travels as Data{chunk{data...}} on the SQL stream and as
// Log{records{logs...}} on the ReadLog stream; both are field 1 holding
// field 1 repeated, so one encoding serves both, and the chunk already holds
// the repeated field's bytes: a frame adds the outer tag and length. That
// spares a string per value in a message, protobuf's size pass over them
// and its copy; the bytes are exactly protobuf's.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pipeline/chunk.h"

namespace reporting::detail {

class Frame {
 public:
  static Frame Message(const google::protobuf::MessageLite& m) { return Frame(&m, nullptr); }
  static Frame Chunk(const pipeline::Chunk& c) { return Frame(nullptr, &c); }

  // The encoded size (worked out once), and the largest a message may have:
  // protobuf's own limit, which its readers hold to. gRPC aborts on a write
  // it cannot serialise, so a sender checks first.
  std::size_t Size() const;
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::int32_t>::max();

  // The wire bytes into `out` (Size() of them).
  void Write(char* out) const;
  std::string Bytes() const;

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  Frame(const google::protobuf::MessageLite* m, const pipeline::Chunk* c) : msg_(m), chunk_(c) {}
  const google::protobuf::MessageLite* msg_;
  const pipeline::Chunk* chunk_;
  mutable std::size_t size_ = kUnknown;
};

}  // namespace reporting::detail

namespace grpc {

// Serialised when the write is issued: the frame's message or chunk need
// only live until Write returns.
template <>
class SerializationTraits<reporting::detail::Frame, void> {
 public:
  static Status Serialize(const reporting::detail::Frame& f, ByteBuffer* bb, bool* own_buffer);
  // Frames are only ever sent.
  static Status Deserialize(ByteBuffer*, reporting::detail::Frame*) {
    return Status(StatusCode::INTERNAL, "frames are not received");
  }
};

}  // namespace grpc

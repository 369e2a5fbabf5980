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
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "pipeline/chunk.h"

namespace reporting::detail {

class Frame {
 public:
  static Frame Message(const google::protobuf::MessageLite& m) { return Frame(&m, nullptr); }
  // A chunk the frame copies when it is serialised.
  static Frame Chunk(const pipeline::Chunk& c) { return Frame(nullptr, &c); }
  // A chunk the frame takes: serialising it hands the chunk's buffer to
  // gRPC as it stands, behind a slice with the outer tag and length, and
  // gRPC frees it once written. A chunk is most of a result's bytes: this
  // spares their copy and a buffer of their size for each chunk.
  static Frame Chunk(pipeline::Chunk&& c) {
    Frame f(nullptr, nullptr);
    f.owned_.emplace(std::move(c));
    return f;
  }
  // Moved, never copied: a copy of a taken chunk would copy its values.
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The encoded size (worked out once), and the largest a message may have:
  // protobuf's own limit, which its readers hold to. gRPC aborts on a write
  // it cannot serialise, so a sender checks first.
  std::size_t Size() const;
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::int32_t>::max();

  // The wire bytes into `out` (Size() of them).
  void Write(char* out) const;
  std::string Bytes() const;
  // The wire bytes as gRPC sends them. A taken chunk's buffer goes into
  // `bb`: once is all a frame is serialised.
  void Serialize(grpc::ByteBuffer& bb) const;

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  Frame(const google::protobuf::MessageLite* m, const pipeline::Chunk* c) : msg_(m), chunk_(c) {}
  const pipeline::Chunk* chunk() const { return owned_ ? &*owned_ : chunk_; }
  const google::protobuf::MessageLite* msg_;
  const pipeline::Chunk* chunk_;
  // Mutable: gRPC serialises a const frame, and that is when the buffer goes.
  mutable std::optional<pipeline::Chunk> owned_;
  mutable std::size_t size_ = kUnknown;
};

}  // namespace reporting::detail

namespace grpc {

// Serialised when the write is issued: a message or a borrowed chunk need
// only live until Write returns; a taken chunk's buffer lives in the slice.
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

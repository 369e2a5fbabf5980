/*
 * Turns a Frame into the bytes gRPC sends: either a whole protobuf message or a chunk's ready-made
 * bytes wrapped as field 1. gRPC enters through SerializationTraits, which checks the size and
 * then calls Serialize. Size fixes the length first, and Write fills a buffer of exactly that
 * length.
 */
#include "reporting/frame.h"

#include <cstring>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <grpc/slice.h>
#include <grpcpp/support/slice.h>

namespace reporting::detail {
namespace {

constexpr char kField1Bytes = 0x0a;  // field 1, length-delimited

using google::protobuf::io::CodedOutputStream;

std::size_t VarintSize(std::uint64_t n) { return CodedOutputStream::VarintSize64(n); }

char* PutVarint(char* p, std::uint64_t n) {
  return reinterpret_cast<char*>(CodedOutputStream::WriteVarint64ToArray(n, reinterpret_cast<std::uint8_t*>(p)));
}

}  // namespace

std::size_t Frame::Size() const {
  // Computed once and kept, so the message must not change after the first call.
  if (size_ != kUnknown) return size_;
  if (msg_) {
    size_ = msg_->ByteSizeLong();  // also caches the sizes Write relies on
  } else {
    const std::size_t inner = chunk()->wire().size();
    // Tag, length, bytes: an inner size of 300 takes a 2-byte varint, giving 1 + 2 + 300 = 303.
    size_ = 1 + VarintSize(inner) + inner;
  }
  return size_;
}

void Frame::Write(char* out) const {
  Size();  // the cached sizes below
  if (msg_) {
    msg_->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out));
    return;
  }
  const std::string_view inner = chunk()->wire();
  char* p = out;
  *p++ = kField1Bytes;
  p = PutVarint(p, inner.size());
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!inner.empty()) std::memcpy(p, inner.data(), inner.size());
}

void Frame::Serialize(grpc::ByteBuffer& bb) const {
  const std::size_t n = Size();
  if (!owned_ || owned_->wire().empty()) {
    grpc_slice s = grpc_slice_malloc(n);
    Write(reinterpret_cast<char*>(GRPC_SLICE_START_PTR(s)));
    grpc::Slice slice(s, grpc::Slice::STEAL_REF);
    bb = grpc::ByteBuffer(&slice, 1);
    return;
  }
  // Read before release() below gives the buffer away.
  const std::size_t inner = owned_->wire().size();
  // The tag plus the longest 64-bit varint, 10 bytes.
  char head[1 + 10];
  head[0] = kField1Bytes;
  const std::size_t headSize = static_cast<std::size_t>(PutVarint(head + 1, inner) - head);
  // From here gRPC owns the buffer, uncopied, and frees it with delete[] when the last slice
  // reference goes.
  char* values = owned_->release().release();
  grpc::Slice slices[2] = {
      grpc::Slice(head, headSize),
      grpc::Slice(grpc_slice_new_with_user_data(
                      values, inner, [](void* p) { delete[] static_cast<char*>(p); }, values),
                  grpc::Slice::STEAL_REF)};
  bb = grpc::ByteBuffer(slices, 2);
}

std::string Frame::Bytes() const {
  std::string out(Size(), '\0');
  Write(out.data());
  return out;
}

}  // namespace reporting::detail

namespace grpc {

Status SerializationTraits<reporting::detail::Frame, void>::Serialize(const reporting::detail::Frame& f,
                                                                     ByteBuffer* bb, bool* own_buffer) {
  // Checked before Serialize, so a refused frame keeps its buffer.
  if (f.Size() > reporting::detail::Frame::kMaxSize) {
    return Status(StatusCode::INTERNAL, "message larger than 2 GiB");
  }
  f.Serialize(*bb);
  *own_buffer = true;
  return Status::OK;
}

}  // namespace grpc

#pragma once
// A chunk: consecutive byte strings held the way they travel, each as a
// protobuf length-delimited field 1 (tag, length, bytes), one after another
// in one buffer. That is the repeated field both result streams send, so a
// chunk goes to the wire as it stands (reporting/frame.h) and a value is
// copied once, into it. A million small values cost a few allocations, not
// a million.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <string_view>

namespace pipeline {

class Chunk {
 public:
  // The field's tag: field 1, length-delimited.
  static constexpr char kTag = 0x0a;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const { return Value(); }
    const_iterator& operator++() {
      const std::string_view v = Value();
      p_ = v.data() + v.size();
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    friend class Chunk;
    explicit const_iterator(const char* p) : p_(p) {}
    // The value whose tag p_ points at.
    std::string_view Value() const {
      const auto* q = reinterpret_cast<const unsigned char*>(p_ + 1);
      std::size_t n = 0;
      for (int shift = 0;; shift += 7) {
        const unsigned char c = *q++;
        n |= static_cast<std::size_t>(c & 0x7f) << shift;
        if (c < 0x80) break;
      }
      return {reinterpret_cast<const char*>(q), n};
    }
    const char* p_ = nullptr;
  };

  Chunk() = default;
  Chunk(std::initializer_list<std::string_view> values) {
    for (auto v : values) push_back(v);
  }
  Chunk(const Chunk& o) : used_(o.used_), count_(o.count_), payload_(o.payload_) {
    if (o.used_) {
      buf_.reset(new char[o.used_]);
      cap_ = o.used_;
      std::memcpy(buf_.get(), o.buf_.get(), o.used_);
    }
  }
  Chunk& operator=(const Chunk& o) {
    if (this != &o) *this = Chunk(o);
    return *this;
  }
  Chunk(Chunk&& o) noexcept { swap(o); }
  Chunk& operator=(Chunk&& o) noexcept {
    Chunk(std::move(o)).swap(*this);
    return *this;
  }
  void swap(Chunk& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(used_, o.used_);
    std::swap(count_, o.count_);
    std::swap(payload_, o.payload_);
  }

  void push_back(std::string_view v) {
    char* p = Append(v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
  }
  // Adds a value of n bytes and returns where they go; the caller writes
  // all n before anything else touches the chunk.
  char* Append(std::size_t n) {
    if (cap_ - used_ < n + kMaxHeader) Grow(n + kMaxHeader);
    char* p = Header(buf_.get() + used_, n);
    used_ = static_cast<std::size_t>(p - buf_.get()) + n;
    ++count_;
    payload_ += n;
    return p;
  }

  // Appending many values without a call per value, for a writer that
  // streams them in (a result set's rows): Room returns the end of the
  // values with at least n bytes free before `end`; the writer puts values
  // there one after another, each as Header(p, size) followed by its bytes
  // (it may scribble past them, short of `end`), and hands the chunk back
  // with Appended: where it stopped, how many values and payload bytes it
  // wrote. Nothing else may touch the chunk in between.
  char* Room(std::size_t n, char*& end) {
    if (cap_ - used_ < n) Grow(n);
    end = buf_.get() + cap_;
    return buf_.get() + used_;
  }
  void Appended(const char* at, std::size_t values, std::size_t payload) {
    used_ = static_cast<std::size_t>(at - buf_.get());
    count_ += values;
    payload_ += payload;
  }
  // Writes a value's tag and length at p (at most kMaxHeader bytes) and
  // returns where its bytes go.
  static char* Header(char* p, std::size_t n) {
    *p++ = kTag;
    for (std::uint64_t r = n;; r >>= 7) {
      if (r < 0x80) {
        *p++ = static_cast<char>(r);
        return p;
      }
      *p++ = static_cast<char>((r & 0x7f) | 0x80);
    }
  }
  static constexpr std::size_t kMaxHeader = 11;  // the tag and a 64-bit length
  // Where the chunk ends now: what MoveSince takes the values after.
  struct Mark {
    std::size_t used = 0, count = 0, payload = 0;
  };
  Mark mark() const { return {used_, count_, payload_}; }
  // Moves the values added since `m` to the end of `to`.
  void MoveSince(const Mark& m, Chunk& to) {
    const std::size_t n = used_ - m.used;
    if (to.cap_ - to.used_ < n) to.Grow(n);
    if (n) std::memcpy(to.buf_.get() + to.used_, buf_.get() + m.used, n);
    to.used_ += n;
    to.count_ += count_ - m.count;
    to.payload_ += payload_ - m.payload;
    used_ = m.used;
    count_ = m.count;
    payload_ = m.payload;
  }

  // Room for about `payload` value bytes in `items` values (not touched
  // until written: a chunk that stays small costs no more memory).
  void reserve(std::size_t payload, std::size_t items = 0) {
    const std::size_t want = payload + 2 * items;
    if (want > cap_) Resize(want);
  }
  void clear() {
    used_ = count_ = payload_ = 0;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Payload bytes of all values together.
  std::size_t bytes() const { return payload_; }
  // The values as they travel: the repeated field's bytes.
  std::string_view wire() const { return {buf_.get(), used_}; }
  // Hands the buffer over (its first wire().size() bytes are the values)
  // and leaves the chunk empty.
  std::unique_ptr<char[]> release() {
    used_ = count_ = payload_ = cap_ = 0;
    return std::move(buf_);
  }

  std::string_view front() const { return *begin(); }
  const_iterator begin() const { return const_iterator(buf_.get()); }
  const_iterator end() const { return const_iterator(buf_.get() + used_); }

  friend bool operator==(const Chunk& a, const Chunk& b) { return a.wire() == b.wire(); }
  friend std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    os << '[';
    bool first = true;
    for (const std::string_view v : c) {
      os << (first ? "\"" : ", \"") << v << '"';
      first = false;
    }
    return os << ']';
  }

 private:
  void Grow(std::size_t more) {
    std::size_t cap = cap_ < 64 ? 64 : 2 * cap_;
    while (cap - used_ < more) cap *= 2;
    Resize(cap);
  }
  void Resize(std::size_t cap) {
    std::unique_ptr<char[]> b(new char[cap]);  // uninitialised: written before read
    if (used_) std::memcpy(b.get(), buf_.get(), used_);
    buf_ = std::move(b);
    cap_ = cap;
  }

  std::unique_ptr<char[]> buf_;  // the first used_ of cap_ bytes hold the values
  std::size_t cap_ = 0;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t payload_ = 0;
};

}  // namespace pipeline

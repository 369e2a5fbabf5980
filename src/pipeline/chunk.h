#pragma once
// A chunk: the byte strings of consecutive items, held in one byte buffer
// plus end offsets. A million small values cost two allocations, not a
// million.

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

class Chunk {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const Chunk* c, std::size_t i) : c_(c), i_(i) {}
    std::string_view operator*() const { return (*c_)[i_]; }
    std::string_view operator[](difference_type n) const { return (*c_)[i_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const Chunk* c_ = nullptr;
    std::size_t i_ = 0;
  };

  Chunk() = default;
  Chunk(std::initializer_list<std::string_view> values) {
    for (auto v : values) push_back(v);
  }

  void push_back(std::string_view v) {
    bytes_.append(v.data(), v.size());
    ends_.push_back(bytes_.size());
  }
  void reserve(std::size_t bytes, std::size_t items = 0) {
    bytes_.reserve(bytes);
    ends_.reserve(items);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Payload bytes of all values together.
  std::size_t bytes() const { return bytes_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const Chunk& a, const Chunk& b) { return a.ends_ == b.ends_ && a.bytes_ == b.bytes_; }
  friend std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    os << '[';
    for (std::size_t i = 0; i < c.size(); ++i) os << (i ? ", \"" : "\"") << c[i] << '"';
    return os << ']';
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

}  // namespace pipeline

#pragma once
// The input of the targets that check a stream reader against arbitrary
// cuts: the first byte says how many cut sizes follow (at most seven, each
// 1 to 16 bytes), and the stream comes after them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct CutStream {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::vector<std::size_t> pieces;  // empty: the stream in one piece

  // nullptr data when there is no input at all.
  static CutStream From(const std::uint8_t* in, std::size_t n) {
    CutStream s;
    if (n < 1) return s;
    const std::size_t cuts = std::min<std::size_t>(in[0] % 8, n - 1);
    for (std::size_t i = 0; i < cuts; ++i) s.pieces.push_back(1 + in[1 + i] % 16);
    s.data = in + 1 + cuts;
    s.size = n - 1 - cuts;
    return s;
  }

  // Hands the stream to feed(bytes, length) piece by piece, the sizes in
  // turn, until it ends or feed returns false.
  template <class F>
  void Feed(F&& feed) const {
    for (std::size_t at = 0, k = 0; at < size; ++k) {
      const std::size_t take = std::min(size - at, pieces.empty() ? size : pieces[k % pieces.size()]);
      if (!feed(data + at, take)) return;
      at += take;
    }
  }
};

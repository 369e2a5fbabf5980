#include "database/guard/inspectors.h"

#include <algorithm>

namespace database {

bool PgAuthInspector::Accept(const unsigned char* data, std::size_t n) {
  if (malformed_) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (skip_ > 0) {
      // Inside a body that does not matter.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
      skip_ -= take;
      i += take - 1;
      continue;
    }
    head_[have_++] = data[i];
    if (have_ < need_) continue;
    if (have_ == 5) {
      length_ = (std::uint32_t{head_[1]} << 24) | (std::uint32_t{head_[2]} << 16) | (std::uint32_t{head_[3]} << 8) |
                std::uint32_t{head_[4]};
      if (length_ < 4) {
        malformed_ = true;
        return false;
      }
      // Only the first four body bytes of an authentication request say
      // which request it is; the key data is eight bytes.
      if (head_[0] == 'R' && length_ >= 8) {
        need_ = 9;
      } else if (head_[0] == 'K' && length_ == 12) {
        need_ = 13;
      } else {
        skip_ = length_ - 4;
        have_ = 0;
      }
      continue;
    }
    // The head of an authentication request or of the key data is complete.
    const std::size_t body = have_ - 5;
    skip_ = length_ - 4 - body;
    have_ = 0;
    need_ = 5;
    if (head_[0] == 'K') {
      std::copy(head_ + 5, head_ + 13, key_);
      hasKey_ = true;
      continue;
    }
    const std::uint32_t code = (std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
                               (std::uint32_t{head_[7]} << 8) | std::uint32_t{head_[8]};
    if (code == kCleartextPassword) {
      consumed_ = i + 1;
      return false;
    }
  }
  return true;
}

namespace {

// A TDS packet: type, status, a 2-byte big-endian length counting the
// 8-byte header, then the channel, packet number and window.
constexpr std::size_t kHeader = 8;
constexpr unsigned char kReply = 0x04;
// Pre-login options: a table of (token, 2-byte offset, 2-byte length)
// entries ended by 0xFF, offsets counted from the start of the payload.
constexpr unsigned char kOptionEncryption = 0x01;
constexpr unsigned char kOptionsEnd = 0xFF;
constexpr unsigned char kEncryptOff = 0x00;
constexpr unsigned char kEncryptNotSupported = 0x02;

unsigned Be16(const std::string& s, std::size_t at) {
  return (unsigned{static_cast<unsigned char>(s[at])} << 8) | static_cast<unsigned char>(s[at + 1]);
}

}  // namespace

TdsPreloginInspector::Verdict TdsPreloginInspector::Accept(const unsigned char* data, std::size_t n) {
  if (verdict_ != Verdict::kPending) return verdict_;
  // Take no more than the first packet: its length is known after the header.
  std::size_t want = kHeader;
  if (packet_.size() >= kHeader) want = Be16(packet_, 2);
  while (n > 0 && verdict_ == Verdict::kPending) {
    const std::size_t take = std::min(n, want - packet_.size());
    packet_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    n -= take;
    if (packet_.size() < want) break;
    if (want == kHeader) {
      want = Be16(packet_, 2);
      if (packet_[0] != static_cast<char>(kReply) || want < kHeader) verdict_ = Verdict::kMalformed;
    }
    if (packet_.size() == want && verdict_ == Verdict::kPending) verdict_ = Judge();
  }
  return verdict_;
}

// Read as the client library reads it: every entry is checked, the last
// ENCRYPTION option's first byte is the server's answer, and a server that
// names none supports none.
TdsPreloginInspector::Verdict TdsPreloginInspector::Judge() const {
  const std::size_t size = packet_.size() - kHeader;
  Verdict found = Verdict::kNoEncryption;
  for (std::size_t i = 0;; i += 5) {
    if (i >= size) return Verdict::kMalformed;
    const auto token = static_cast<unsigned char>(packet_[kHeader + i]);
    if (token == kOptionsEnd) return found;
    if (i + 5 > size) return Verdict::kMalformed;
    const std::size_t offset = Be16(packet_, kHeader + i + 1);
    const std::size_t length = Be16(packet_, kHeader + i + 3);
    if (offset + length > size) return Verdict::kMalformed;
    if (token == kOptionEncryption && length >= 1) {
      // As the library takes it: anything but these two encrypts it all.
      const auto answer = static_cast<unsigned char>(packet_[kHeader + offset]);
      found = answer == kEncryptNotSupported ? Verdict::kNoEncryption
              : answer == kEncryptOff        ? Verdict::kLoginOnly
                                             : Verdict::kEncrypts;
    }
  }
}

}  // namespace database

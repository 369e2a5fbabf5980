#pragma once
// Readers of what a database server sends first, used before the client
// library acts on it, so that a password never leaves for a peer that has
// not earned it (wire_guard.h). Both take the stream in whatever pieces it
// arrives in and hold no more than a few bytes of it (the SQL Server answer
// at most one packet).

#include <cstddef>
#include <cstdint>
#include <string>

namespace database {

// PostgreSQL's backend message stream: a type byte, a 4-byte big-endian
// length that counts itself, then the body. Finds a request for the
// password in clear text (an authentication request, 'R', with code 3),
// and keeps the backend's key data ('K': its process id and secret key),
// which a cancel request names.
class PgAuthInspector {
 public:
  // False when data completes a clear-text password request, or a length
  // no message can have (libpq would give up on such a stream too). After a
  // clear-text request the stream may go on (the request was allowed):
  // Consumed() says where in `data` it ended, and Accept takes the rest.
  bool Accept(const unsigned char* data, std::size_t n);
  // After Accept said false: whether for a length no message can have.
  bool Malformed() const { return malformed_; }
  // After Accept said false for a clear-text request: the bytes of `data`
  // up to and including the request's code.
  std::size_t Consumed() const { return consumed_; }
  // The backend key data's eight bytes (process id, secret key), once seen.
  bool HasKey() const { return hasKey_; }
  const unsigned char* Key() const { return key_; }

 private:
  static constexpr std::uint32_t kCleartextPassword = 3;
  bool malformed_ = false;
  unsigned char head_[13]{};
  std::size_t have_ = 0;
  std::size_t need_ = 5;  // the head bytes this message's inspection takes
  std::uint32_t length_ = 0;
  std::uint64_t skip_ = 0;
  std::size_t consumed_ = 0;
  bool hasKey_ = false;
  unsigned char key_[8]{};
};

// The first packet a SQL Server sends: its answer to the client's
// pre-login message. Its ENCRYPTION option says whether the server takes
// part in TLS; a server that does not would receive the login (and the
// password in it) unencrypted, and one that answers ENCRYPT_OFF encrypts
// the login alone and goes on in clear text after it.
class TdsPreloginInspector {
 public:
  enum class Verdict : std::uint8_t {
    kPending,    // the packet is not complete yet
    kEncrypts,      // the whole connection in TLS
    kLoginOnly,     // ENCRYPT_OFF: the login in TLS, the rest in clear text
    kNoEncryption,  // the server supports none, or names no encryption at all
    kMalformed,  // not a pre-login answer a client could read
  };

  // Takes the next bytes; once the verdict is other than kPending, later
  // bytes change nothing.
  Verdict Accept(const unsigned char* data, std::size_t n);
  Verdict verdict() const { return verdict_; }

 private:
  Verdict Judge() const;

  std::string packet_;  // the first packet, header included
  Verdict verdict_ = Verdict::kPending;
};

}  // namespace database

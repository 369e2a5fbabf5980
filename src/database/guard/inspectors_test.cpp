// The readers of what a database server sends first: the same verdict
// whether the stream comes whole or a byte at a time.

#include "database/guard/inspectors.h"

#include <gtest/gtest.h>

#include <string>

namespace database {
namespace {

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string PgMessage(char type, const std::string& body) { return type + Be32(body.size() + 4) + body; }
std::string PgAuth(std::uint32_t code, const std::string& extra = {}) { return PgMessage('R', Be32(code) + extra); }

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(PgAuthInspector, RefusesOnlyAClearTextPasswordRequest) {
  struct Case {
    const char* name;
    std::string stream;
    bool accepted;
    bool malformed;
  } cases[] = {
      {"authentication ok, then ready", PgAuth(0) + PgMessage('Z', "I"), true, false},
      {"MD5 challenge", PgAuth(5, "salt"), true, false},
      {"SASL mechanisms", PgAuth(10, std::string("SCRAM-SHA-256") + '\0' + '\0'), true, false},
      {"clear-text request", PgAuth(3), false, false},
      {"clear-text request after an MD5 challenge", PgAuth(5, "salt") + PgAuth(3), false, false},
      {"clear-text request after a notice", PgMessage('N', "SNOTICE") + PgAuth(3), false, false},
      {"its bytes inside another message's body", PgMessage('E', PgAuth(3)), true, false},
      {"a length shorter than itself", std::string("R") + Be32(3), false, true},
      {"an authentication request too short to say which", PgMessage('R', "") + PgAuth(0), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgAuthInspector whole;
    EXPECT_EQ(whole.Accept(Bytes(c.stream), c.stream.size()), c.accepted);
    EXPECT_EQ(whole.Malformed(), c.malformed);
    PgAuthInspector pieces;
    bool accepted = true;
    for (std::size_t i = 0; i < c.stream.size() && accepted; ++i) accepted = pieces.Accept(Bytes(c.stream) + i, 1);
    EXPECT_EQ(accepted, c.accepted);
  }
}

// The backend's key data, wherever it comes, and the stream after an
// allowed clear-text request.
TEST(PgAuthInspector, KeepsTheBackendKeyAndGoesOnAfterAnAllowedRequest) {
  const std::string key = std::string("\x00\x00\x30\x39", 4) + "sKey";
  const std::string stream = PgAuth(3) + PgAuth(0) + PgMessage('S', std::string("a\0b\0", 4)) + PgMessage('K', key) +
                             PgMessage('Z', "I");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    SCOPED_TRACE(piece);
    PgAuthInspector in;
    bool refused = false;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min(piece, stream.size() - at);
      if (in.Accept(Bytes(stream) + at, n)) {
        at += n;
        continue;
      }
      ASSERT_FALSE(in.Malformed());
      ASSERT_FALSE(refused) << "one clear-text request";
      refused = true;
      at += in.Consumed();  // allowed: the rest of this piece is read on
    }
    EXPECT_TRUE(refused);
    ASSERT_TRUE(in.HasKey());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.Key()), 8), key);
  }
  PgAuthInspector none;
  EXPECT_TRUE(none.Accept(Bytes(PgMessage('K', "short")), 10));
  EXPECT_FALSE(none.HasKey()) << "key data of another length is none";
}

std::string TdsPacket(unsigned char type, const std::string& payload) {
  const std::size_t n = payload.size() + 8;
  return std::string{static_cast<char>(type), 1, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} +
         payload;
}

// A pre-login answer with these options, each (token, data).
std::string Prelogin(const std::vector<std::pair<unsigned char, std::string>>& options, bool terminated = true) {
  std::string table, data;
  const std::size_t headLen = 5 * options.size() + (terminated ? 1 : 0);
  for (const auto& [token, value] : options) {
    const std::size_t off = headLen + data.size();
    table += std::string{static_cast<char>(token), static_cast<char>(off >> 8), static_cast<char>(off),
                         static_cast<char>(value.size() >> 8), static_cast<char>(value.size())};
    data += value;
  }
  if (terminated) table += '\xff';
  return table + data;
}

TEST(TdsPreloginInspector, TellsWhatTheAnswerEncrypts) {
  using V = TdsPreloginInspector::Verdict;
  const std::string version = std::string("\x10\x00\x0f\xa0\x00\x00", 6);
  auto answer = [&](std::string encryption) { return TdsPacket(4, Prelogin({{0, version}, {1, encryption}})); };
  struct Case {
    const char* name;
    std::string stream;
    V verdict;
  } cases[] = {
      {"encryption on", answer("\x01"), V::kEncrypts},
      {"encryption off (the login only)", answer(std::string(1, '\0')), V::kLoginOnly},
      {"off, then on: the last counts", TdsPacket(4, Prelogin({{1, std::string(1, '\0')}, {1, "\x01"}})),
       V::kEncrypts},
      {"encryption required", answer("\x03"), V::kEncrypts},
      {"client certificate flag with on", answer("\x81"), V::kEncrypts},
      {"not supported", answer("\x02"), V::kNoEncryption},
      {"no encryption option", TdsPacket(4, Prelogin({{0, version}})), V::kNoEncryption},
      {"an empty encryption option", answer(""), V::kNoEncryption},
      {"the last of two options counts", TdsPacket(4, Prelogin({{1, "\x01"}, {1, "\x02"}})), V::kNoEncryption},
      {"bytes after the packet change nothing", answer("\x01") + TdsPacket(4, Prelogin({{1, "\x02"}})),
       V::kEncrypts},
      {"not a reply", TdsPacket(0x12, Prelogin({{1, "\x01"}})), V::kMalformed},
      {"a length below the header", std::string("\x04\x01\x00\x07\x00\x00\x01\x00", 8), V::kMalformed},
      {"an option past the end", TdsPacket(4, std::string("\x01\x00\x10\x00\x01\xff", 6)), V::kMalformed},
      {"a table without its end", TdsPacket(4, Prelogin({{1, "\x01"}}, false)), V::kMalformed},
      {"an empty payload", TdsPacket(4, ""), V::kMalformed},
      {"a cut entry", TdsPacket(4, std::string("\x01\x00", 2)), V::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TdsPreloginInspector whole;
    EXPECT_EQ(whole.Accept(Bytes(c.stream), c.stream.size()), c.verdict);
    TdsPreloginInspector pieces;
    for (std::size_t i = 0; i < c.stream.size(); ++i) pieces.Accept(Bytes(c.stream) + i, 1);
    EXPECT_EQ(pieces.verdict(), c.verdict);
  }
  TdsPreloginInspector partial;
  const std::string half = answer("\x02").substr(0, 10);
  EXPECT_EQ(partial.Accept(Bytes(half), half.size()), V::kPending);
}

}  // namespace
}  // namespace database

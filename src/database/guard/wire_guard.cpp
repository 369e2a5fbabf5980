#include "database/guard/wire_guard.h"

#include <cstring>

#include "database/guard/peer_trust.h"
#include "database/guard/libpq_hooks.h"
#include "database/guard/inspectors.h"
#include "database/net/socket.h"

namespace database {

const support::Error ErrClearTextPassword =
    support::Error::New("the server asked for the password in clear text on a connection without TLS; not sent");
const support::Error ErrClearTextLocalSocket = support::Error::New(
    "the server asked for the password in clear text on a local (Unix-domain) socket, which carries no TLS; not sent");
const support::Error ErrClearTextUnverified = support::Error::New(
    "the server asked for the password in clear text over TLS whose certificate could not be verified; not sent");
const support::Error ErrUnreadableMessages =
    support::Error::New("the server's answer is not a PostgreSQL message stream; the connection was ended");
const support::Error ErrNoEncryption = support::Error::New("the server does not support encryption");
const support::Error ErrLoginOnlyEncryption = support::Error::New("the server encrypts only the login");
const support::Error ErrUnreadablePrelogin = support::Error::New("the server's pre-login answer cannot be read");

struct WireGuard::State {
  State(Options o, std::function<Peer()> p) : options(std::move(o)), peer(std::move(p)) {}

  // Where a followed stream of libpq's is: its first byte may answer the
  // request for TLS; then come messages, or TLS records (read decrypted).
  enum class Phase { kTlsAnswer, kMessages, kTlsRecords, kDone };

  Options options;
  std::function<Peer()> peer;
  bool following = false;
  StreamId stream;                // which socket the plain inspectors follow
  Phase phase = Phase::kMessages;
  bool local = false;             // the followed socket is a Unix-domain one
  PgAuthInspector pg;             // the plain stream's messages
  TdsPreloginInspector tds;
  const void* session = nullptr;  // which TLS session the decrypted reading follows
  bool clearTextAllowed = false;
  PgAuthInspector pgDecrypted;
  support::Error refusal;

  // Starts over for a new socket: libpq moves to a new one for each address
  // and host it tries, FreeTDS for each attempt.
  void Follow(const StreamId& id) {
    following = true;
    stream = id;
    local = id.local;
    pg = {};
    tds = {};
    phase = options.reads == Reads::kPostgres && options.asksForTls && !local ? Phase::kTlsAnswer : Phase::kMessages;
  }

  bool Refuse(const support::Error& why) {
    refusal = why;
    return false;
  }

  // Reads one received piece of a plain stream; false ends the connection.
  bool InspectPlain(const unsigned char* bytes, std::size_t n) {
    if (phase == Phase::kDone || phase == Phase::kTlsRecords) return true;
    if (options.reads == Reads::kTdsPrelogin) {
      switch (tds.Accept(bytes, n)) {
        case TdsPreloginInspector::Verdict::kPending:
          return true;
        case TdsPreloginInspector::Verdict::kEncrypts:
          phase = Phase::kDone;
          return true;
        case TdsPreloginInspector::Verdict::kLoginOnly:
          if (options.wholeConnection) return Refuse(ErrLoginOnlyEncryption);
          phase = Phase::kDone;
          return true;
        case TdsPreloginInspector::Verdict::kNoEncryption:
          return Refuse(ErrNoEncryption);
        case TdsPreloginInspector::Verdict::kMalformed:
          return Refuse(ErrUnreadablePrelogin);
      }
    }
    if (phase == Phase::kTlsAnswer) {
      phase = Phase::kMessages;
      if (bytes[0] == 'S') {
        // TLS from here on: the records are read where libpq decrypts them.
        // Bytes after the answer in the same read, libpq refuses itself.
        phase = Phase::kTlsRecords;
        return true;
      }
      // 'N': no TLS, and messages follow on the same stream; anything else
      // (an error message) is a message already.
      if (bytes[0] == 'N') {
        ++bytes;
        --n;
      }
    }
    if (pg.Accept(bytes, n)) return true;
    if (pg.Malformed()) return Refuse(ErrUnreadableMessages);
    return Refuse(local ? ErrClearTextLocalSocket : ErrClearTextPassword);
  }

  // Reads one piece that libpq decrypted from its TLS session `ssl`.
  bool InspectDecrypted(const void* ssl, const unsigned char* bytes, std::size_t n) {
    while (!pgDecrypted.Accept(bytes, n)) {
      if (pgDecrypted.Malformed()) return Refuse(ErrUnreadableMessages);
      // A server whose certificate verifies may ask for anything; the
      // stream is read on for its key data.
      if (!clearTextAllowed) {
        if (CheckPeerChain(LibpqPeerChain(ssl), peer().host, options.roots) != 0) return Refuse(ErrClearTextUnverified);
        clearTextAllowed = true;
      }
      bytes += pgDecrypted.Consumed();
      n -= pgDecrypted.Consumed();
    }
    return true;
  }
};

namespace {

thread_local WireGuard::State* tGuard = nullptr;

}  // namespace

WireGuard::WireGuard(Options options, std::function<Peer()> peer)
    : state_(std::make_unique<State>(std::move(options), std::move(peer))) {
  tGuard = state_.get();
}

WireGuard::~WireGuard() { tGuard = nullptr; }

support::Error WireGuard::Refusal() const { return state_->refusal; }

std::optional<std::array<unsigned char, 8>> WireGuard::BackendKey() const {
  for (const PgAuthInspector* in : {&state_->pgDecrypted, &state_->pg}) {
    if (!in->HasKey()) continue;
    std::array<unsigned char, 8> key{};
    std::copy(in->Key(), in->Key() + 8, key.begin());
    return key;
  }
  return std::nullopt;
}

namespace guard {

WireGuard::State* Current() { return tGuard; }

long Recv(WireGuard::Reads library, std::uintptr_t socket, void* buf, std::size_t n, int flags, bool peek,
          RawRecv raw) {
  WireGuard::State* g = tGuard;
  if (!g || g->options.reads != library) return raw(socket, buf, n, flags);
  if (g->refusal) {
    SetLastSocketFailureReset();
    return -1;
  }
  if (const StreamId id = StreamIdOf(socket); !g->following || !(id == g->stream)) g->Follow(id);
  const long got = raw(socket, buf, n, flags);
  if (got > 0 && !peek && !g->InspectPlain(static_cast<const unsigned char*>(buf), static_cast<std::size_t>(got))) {
    SetLastSocketFailureReset();
    return -1;
  }
  return got;
}

bool PassDecrypted(const void* ssl, const void* data, std::size_t n) {
  WireGuard::State* g = tGuard;
  if (!g || g->options.reads != WireGuard::Reads::kPostgres) return true;
  if (g->refusal) {
    SetLastSocketFailureReset();
    return false;
  }
  if (g->session != ssl) {
    g->session = ssl;
    g->clearTextAllowed = false;
    g->pgDecrypted = {};
  }
  if (n > 0 && !g->InspectDecrypted(ssl, static_cast<const unsigned char*>(data), n)) {
    SetLastSocketFailureReset();
    return false;
  }
  return true;
}

bool VerifiesHandshake() {
  const WireGuard::State* g = tGuard;
  return g && g->options.verifyHandshake;
}

int CheckHandshakeChain(const std::vector<std::string>& chain) {
  WireGuard::State* g = tGuard;
  if (!g) return -1;
  const Peer peer = g->peer();
  const int code = CheckPeerChain(chain, peer.host, g->options.roots);
  if (code != 0) {
    g->refusal = support::Error::Format(
        "the certificate of the server at {}:{} does not verify: {}; the login was not sent", peer.host, peer.port,
        trust::ReasonOf(code));
  }
  return code;
}

}  // namespace guard
}  // namespace database

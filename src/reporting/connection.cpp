#include "reporting/connection.h"

#include "support/memory_tuning.h"
#include "support/system_roots.h"
#include "trust/trust.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include <grpc/support/log.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace reporting {

namespace {

// The gRPC runtime's own diagnostics would otherwise reach standard error in
// a layout of their own; they become the plugin's debug lines.
std::atomic<logging::Logger*> g_runtimeLog{nullptr};

void ForwardRuntimeLog(gpr_log_func_args* a) {
  if (logging::Logger* l = g_runtimeLog.load()) {
    const char* file = a->file ? a->file : "";
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    l->Debugf("grpc {}:{}: {}", file, a->line, a->message ? a->message : "");
  }
}

void RouteRuntimeLog(logging::Logger& log) {
  g_runtimeLog.store(&log);
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(ForwardRuntimeLog); });
}

// The host part of a target name ("host", "host:port", "[v6]:port").
std::string HostOf(std::string_view target) {
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    return std::string(target.substr(1, close == std::string_view::npos ? target.size() : close - 1));
  }
  const auto colon = target.find(':');
  if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos) {
    target = target.substr(0, colon);
  }
  return std::string(target);
}

// The server's chain and name, checked by the plugin itself: gRPC's own
// check would parse the machine's whole CA bundle at every start (tens of
// milliseconds of CPU per request); this one looks up only the roots the
// chain leads to, and only once the server has presented it.
class ChainCheck final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit ChainCheck(std::string rootsPEM) : rootsPEM_(std::move(rootsPEM)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* result) override {
    const auto chain = trust::DerChain(std::string_view(request->peer_cert_full_chain().data(),
                                                        request->peer_cert_full_chain().size()));
    const std::string host = HostOf(std::string_view(request->target_name().data(), request->target_name().size()));
    *result = trust::ChainVerifies(chain, host, trust::Roots{rootsPEM_, ""})
                  ? grpc::Status::OK
                  : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "certificate verify failed");
    return true;  // decided here, synchronously
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::string rootsPEM_;
};

std::shared_ptr<grpc::ChannelCredentials> Credentials(const TLS& tls, grpc::ChannelArguments& args) {
  grpc::experimental::TlsChannelCredentialsOptions opts;
  // gRPC's own chain and name check is replaced, by none or by ChainCheck.
  opts.set_verify_server_certs(false);
  if (tls.skipVerify) {
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  } else {
    opts.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<ChainCheck>(tls.rootsPEM));
    if (!tls.serverName.empty()) args.SetSslTargetNameOverride(tls.serverName);
  }
  // Left without roots, gRPC parses the whole default trust store (about
  // 100 ms of a plugin start) for a check it no longer makes; one
  // certificate of the machine's stands in for it.
  if (std::string one =
          tls.rootsPEM.empty() ? support::FirstSystemRootPem() : support::FirstCertificatePem(tls.rootsPEM);
      !one.empty()) {
    opts.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(one));
    opts.watch_root_certs();
  }
  return grpc::experimental::TlsCredentials(opts);
}

}  // namespace

support::Result<std::unique_ptr<Client>> GrpcConnection::Open() {
  // Setting up gRPC, OpenSSL and the TLS session touches about 600 KiB of
  // fresh heap; made resident in one call, the 404 answer's few pages aside,
  // that was 150 of an add_service request's 450 page faults.
  support::PrefaultHeap(640 << 10);
  RouteRuntimeLog(*log_);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // How much a stream's held-back chunks may gather before gRPC writes them
  // (stream_internal.h): a few chunks of the usual size to a system call.
  // Local buffering only: the frames on the wire are the same.
  args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 256 << 10);
  std::shared_ptr<grpc::ChannelCredentials> creds = Credentials(tls_, args);
  std::shared_ptr<grpc::Channel> channel;
  if (creds) channel = grpc::CreateCustomChannel(serverURL_, creds, args);
  // The dial blocks until the connection is ready or its 5 seconds pass
  // (sooner when the action's bound passes first).
  const auto dialEnd = deadline_ ? deadline_->Bound(support::ActionDeadline::Clock::now() + std::chrono::seconds(5))
                                 : support::ActionDeadline::Clock::now() + std::chrono::seconds(5);
  if (!channel ||
      !channel->WaitForConnected(std::chrono::system_clock::now() + (dialEnd - support::ActionDeadline::Clock::now()))) {
    const support::Error err = !creds                               ? support::Error::New("invalid TLS settings")
                               : deadline_ && deadline_->Passed() ? deadline_->TimedOut()
                                                                  : support::Error::New("context deadline exceeded");
    log_->Errorf("[AP opens GRPCClient failed to open gRPC connection: {}", err);
    return support::Fail(err);
  }
  if (lifetime_ == Lifetime::kProcess) {
    // Reachable to the end, never released: the process's exit ends it.
    static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>;
    static std::mutex keptMu;
    std::lock_guard lock(keptMu);
    kept->push_back(channel);
  }
  return std::make_unique<GrpcClient>(std::shared_ptr<grpc::ChannelInterface>(std::move(channel)), *log_, deadline_);
}

GrpcConnection::~GrpcConnection() {
  logging::Logger* mine = log_;
  g_runtimeLog.compare_exchange_strong(mine, nullptr);
}

}  // namespace reporting

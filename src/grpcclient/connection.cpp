/*
 * Opens a TLS channel to the server and hands it to a client once it is connected. Credentials are
 * chosen from the TLS settings first, and a failure is logged as well as returned.
 */
#include "grpcclient/connection.h"

#include <chrono>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace grpcclient {

namespace {

// May also write to args, so it has to run before the channel is created from them.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const TLS& tls, grpc::ChannelArguments& args) {
  // In this branch neither rootsPEM nor serverName is used.
  if (tls.skipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return grpc::experimental::TlsCredentials(opts);
  }
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = tls.rootsPEM;  // empty: gRPC's default roots
  if (!tls.serverName.empty()) args.SetSslTargetNameOverride(tls.serverName);
  return grpc::SslCredentials(opts);
}

}  // namespace

support::Result<std::unique_ptr<GRPCClient>> conn::Open() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1'000);
  // Keeps the pings going on an idle channel, so a dead connection is noticed between calls: a
  // ping after 10 seconds, then 1 second for the reply.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds = Credentials(tls_, args);
  std::shared_ptr<grpc::Channel> channel;
  if (creds) channel = grpc::CreateCustomChannel(serverURL_, creds, args);
  // The dial blocks until the connection is ready or the deadline passes.
  if (!channel || !channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    // Null credentials leave the channel null too, which tells bad settings from a timeout.
    const support::Error err = support::Error::New(creds ? "context deadline exceeded" : "invalid TLS settings");
    log_->Errorf("[AP opens GRPCClient failed to open gRPC connection: {}", err);
    return support::Fail(err);
  }
  return std::make_unique<Client>(std::shared_ptr<grpc::ChannelInterface>(std::move(channel)), *log_);
}

}  // namespace grpcclient

/*
 * Keeps a TLS session over a TCP socket, with the peer's certificate checked against a given CA
 * file and the device's address. Connect builds context, socket and session in that order, storing
 * each in its member at once, so that Disconnect can release a half-built connection as well as a
 * full one. Send and Receive reconnect from the stored address and paths while opened_ is false.
 * ssl_failed_ carries the kind of failure to Disconnect, which then knows whether a close_notify
 * may still be sent.
 */
#include "korva/lidar/tcp_ssl_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "korva/lidar/clock.h"
#include "sigpipe_block.h"
#include "socket_connect.h"

namespace korva::lidar {

namespace {

constexpr char kOpenSignature[] =
    "virtual bool korva::lidar::TcpSslClient::Open(std::string, uint16_t, bool, const char *, const char *, const "
    "char *)";

// A null path becomes an empty one, which InitSslClient takes as not given.
std::string CopyPath(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

// A wait that ran out (SO_RCVTIMEO, SO_SNDTIMEO) or was interrupted: the session is still sound.
bool IsRetry(int ssl_error, int sys_error) {
  // sys_error has to be the errno saved right after the SSL call; it counts only with
  // SSL_ERROR_SYSCALL.
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
         (ssl_error == SSL_ERROR_SYSCALL && (sys_error == EINTR || sys_error == EAGAIN));
}

// After these no close_notify may be sent.
bool IsFatal(int ssl_error) { return ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_SSL; }

}  // namespace

TcpSslClient::~TcpSslClient() { Close(); }

bool TcpSslClient::Open(std::string ip, std::uint16_t port, bool, const char* certificate, const char* private_key,
                        const char* ca) {
  // Address and port alone decide; the path arguments are not looked at while such a connection is
  // open.
  if (opened_ && ssl_ != nullptr && ip == ip_ && port == port_) return true;
  std::printf("%s IP %s port %u\n", kOpenSignature, ip.c_str(), static_cast<unsigned>(port));
  // Must precede the assignments, because Close clears ip_ and port_.
  Close();
  ip_ = std::move(ip);
  port_ = port;
  // Copied: reconnects by Send and Receive use them after the caller's strings may be gone.
  certificate_path_ = CopyPath(certificate);
  private_key_path_ = CopyPath(private_key);
  ca_path_ = CopyPath(ca);
  return Connect();
}

// Returns a new context that the caller must free, or nullptr after freeing it here and printing
// the reason.
SSL_CTX* TcpSslClient::InitSslClient() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                       OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    std::printf("%s:%d, create SSL_CTX failed\n", __func__, __LINE__);
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    std::printf("%s:%d, set minimum TLS version failed\n", __func__, __LINE__);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The peer is always verified, so a CA is required.
  if (ca_path_.empty()) {
    std::printf("%s:%d, load ca failed,please check ca file path\n", __func__, __LINE__);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  std::printf("ca path: %s\n", ca_path_.c_str());
  // Only this file supplies CAs: no directory is given and OpenSSL's default locations are not
  // loaded.
  if (SSL_CTX_load_verify_locations(ctx, ca_path_.c_str(), nullptr) != 1) {
    std::printf("%s:%d, load ca failed,please check ca file path\n", __func__, __LINE__);
    ERR_print_errors_fp(stderr);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // True when exactly one of the two paths is given; the next condition then skips loading both.
  if (certificate_path_.empty() != private_key_path_.empty()) {
    std::printf("%s:%d, a client certificate needs both cert and private key paths; connecting without one\n",
                __func__, __LINE__);
  }
  if (!certificate_path_.empty() && !private_key_path_.empty()) {
    std::printf("cert path: %s,\nprivate_key path: %s\n", certificate_path_.c_str(), private_key_path_.c_str());
    // The chain stops at the first failure, as the last check compares a certificate and key that
    // must both be loaded; the clean-up is then shared.
    const char* failure = nullptr;
    if (SSL_CTX_use_certificate_file(ctx, certificate_path_.c_str(), SSL_FILETYPE_PEM) != 1) {
      failure = "load cert file failed,please check cert file path";
    } else if (SSL_CTX_use_PrivateKey_file(ctx, private_key_path_.c_str(), SSL_FILETYPE_PEM) != 1) {
      failure = "load private key file failed,please check private key file path";
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
      failure = "check private key failed";
    }
    if (failure != nullptr) {
      std::printf("%s:%d, %s\n", __func__, __LINE__, failure);
      ERR_print_errors_fp(stderr);
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  return ctx;
}

// Returns a connected, blocking socket that the caller stores and closes, or -1 with failure_ set.
// Connect has narrowed the deadline by then, so time already spent on the context counts against
// the wait.
int TcpSslClient::TcpOpen() {
  std::printf("ip:%s port:%d\n", ip_.c_str(), static_cast<int>(port_));
  const ConnectResult result = ConnectTcp(ip_, port_, WaitBudgetMs(kConnectTimeoutMs));
  switch (result.status) {
    case ConnectStatus::kConnected:
      return result.fd;
    case ConnectStatus::kSocketFailed:
      std::printf("socket errno:%d, %s\n", result.error, std::strerror(result.error));
      break;
    case ConnectStatus::kBadAddress:
      std::printf("tcp_open inet_pton error:%s\n", ip_.c_str());
      break;
    case ConnectStatus::kAgain:
    case ConnectStatus::kTimedOut:
    case ConnectStatus::kFailed:
      std::printf("connect errno:%d, %s\n", result.error, std::strerror(result.error));
      break;
  }
  failure_ = ConnectFailureText(result);
  return -1;
}

bool TcpSslClient::Connect() {
  // Connect and handshake together take at most kConnectTimeoutMs (and never pass a query's deadline).
  const auto saved = NarrowDeadline(Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
  // A lambda, so that each early return still reaches RestoreDeadline and, on failure, Disconnect
  // below.
  const bool connected = [this] {
    ctx_ = InitSslClient();
    if (ctx_ == nullptr) {
      failure_ = "the TLS set-up failed (CA, certificate or key)";
      std::printf("%s:%d, create SSL_CTX failed\n", "Open", __LINE__);
      return false;
    }
    sock_ = TcpOpen();
    if (sock_ < 0) return false;
    if (!ApplyWaits()) {
      failure_ = "setting the socket time-outs failed";
      std::printf("%s:%d, setting the socket time-outs failed, errno %d\n", "Open", __LINE__, errno);
      return false;
    }
    ssl_ = SSL_new(ctx_);
    // SSL_set_fd does not pass ownership of the descriptor: SSL_free leaves it open and
    // CloseSocket has to close it.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, sock_) != 1) {
      failure_ = "no TLS connection object";
      std::printf("%s:%d, create ssl failed\n", "Open", __LINE__);
      return false;
    }
    // The certificate must name the address we connect to.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip_.c_str()) != 1) {
      failure_ = "the device address cannot be set for verification";
      std::printf("%s:%d, set the device address %s for verification failed\n", "Open", __LINE__, ip_.c_str());
      return false;
    }
    for (;;) {
      int result = 0;
      int ssl_error = SSL_ERROR_NONE;
      int sys_error = 0;
      {
        const ScopedSigpipeBlock no_sigpipe;
        // SSL_get_error also consults the thread's error queue, so an old entry left there could
        // turn a mere time-out into SSL_ERROR_SSL.
        ERR_clear_error();
        result = SSL_connect(ssl_);
        // Read before the guard's destructor makes system calls that may change errno.
        sys_error = errno;
        if (result != 1) ssl_error = SSL_get_error(ssl_, result);
      }
      if (result == 1) break;
      // A time-out of one socket wait: go on while the open's time is not over.
      if (IsRetry(ssl_error, sys_error) && ApplyWaits()) continue;
      // Reached on a hard error or when the open's time is over.
      ssl_failed_ = IsFatal(ssl_error);
      std::printf("%s:%d, connect ssl failed\n", "Open", __LINE__);
      // Separates a rejected certificate, for example an expired one, from other handshake
      // failures, for which the result stays X509_V_OK.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) std::printf("verify result: %s\n", X509_verify_cert_error_string(verify));
      failure_ = verify != X509_V_OK ? std::string("the TLS handshake failed: ") + X509_verify_cert_error_string(verify)
                                     : std::string("the TLS handshake failed");
      ERR_print_errors_fp(stderr);
      return false;
    }
    // OpenSSL reports X509_V_OK also when the peer sent no certificate, so its presence is tested
    // separately. The get0 call adds no reference, so there is nothing to free.
    if (SSL_get0_peer_certificate(ssl_) == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK) {
      failure_ = "the LiDAR's certificate was not verified";
      std::printf("%s:%d, verify ssl failed\n", "Open", __LINE__);
      return false;
    }
    return true;
  }();
  RestoreDeadline(saved);
  if (!connected) {
    Disconnect();
    return false;
  }
  // The open's own limit is over: back to the stored time-outs (within the query's deadline, if any).
  if (!ApplyWaits()) {
    failure_ = "setting the socket time-outs failed";
    Disconnect();
    return false;
  }
  std::printf("TcpSslClient::Open() success!\n");
  opened_ = true;
  return true;
}

// The address is cleared but the certificate paths stay until the next Open replaces them.
void TcpSslClient::Close() {
  std::printf("TcpSslClient::Close()\n");
  Disconnect();
  ip_.clear();
  port_ = 0;
}

// Tolerates members that were never set, and resets them all, so it can follow a failed Connect
// and can be repeated. The address is kept for a reconnect.
void TcpSslClient::Disconnect() {
  // This order: the session is freed before its socket is closed, and the socket closed before anything else
  // can be given its descriptor number.
  if (ssl_ != nullptr) {
    if (!ssl_failed_) {
      const ScopedSigpipeBlock no_sigpipe;
      SSL_shutdown(ssl_);  // sends close_notify; the peer's is not awaited
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  CloseSocket();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  opened_ = false;
  // Belongs to the session just freed; left set, it would suppress the close_notify of the next
  // one.
  ssl_failed_ = false;
  // SSL_shutdown may have queued errors that would mislead a later SSL call in this thread.
  ERR_clear_error();
}

bool TcpSslClient::IsOpened() { return opened_; }

// Returns len or -1, never a partial count: partial writes are not enabled on the context, so
// SSL_write succeeds only once all bytes are written.
int TcpSslClient::Send(const std::uint8_t* data, std::uint16_t len, int) {
  if (!opened_ && !Connect()) return -1;
  // Comes after the reconnect, so an empty send still opens the connection; SSL_write is not meant
  // to be called with zero bytes.
  if (len == 0) return 0;
  if (!ApplyWaits()) return -1;  // the deadline passed; the connection stays
  int written = 0;
  int ssl_error = SSL_ERROR_NONE;
  int sys_error = 0;
  {
    const ScopedSigpipeBlock no_sigpipe;
    ERR_clear_error();
    written = SSL_write(ssl_, data, len);
    sys_error = errno;
    if (written <= 0) ssl_error = SSL_get_error(ssl_, written);
  }
  if (written == len) return len;
  if (written <= 0 && IsRetry(ssl_error, sys_error)) {
    // The session stays open. OpenSSL may hold a partly sent record, so the next write has to
    // repeat the same data and length.
    errno = sys_error;
    return -1;
  }
  std::printf("Send errno %d\n", sys_error);
  // Has to come before Disconnect, which empties the error queue.
  ERR_print_errors_fp(stderr);
  ssl_failed_ = IsFatal(ssl_error);
  std::printf("TcpSslClient::Close()\n");
  Disconnect();
  errno = sys_error;
  return -1;
}

// Loops until len bytes are there, as one SSL_read returns at most one record's data. The result
// is len or -1, never a shorter count.
int TcpSslClient::Receive(std::uint8_t* buffer, std::uint32_t len, int) {
  if (!opened_ && !Connect()) return -1;
  if (len == 0) return 0;
  len = std::min<std::uint32_t>(len, INT32_MAX);
  const std::int64_t start = GetMonotonicMicros64();
  std::uint32_t got = 0;
  bool timed_out = false;
  {
    const ScopedSigpipeBlock no_sigpipe;  // a read may write too (e.g. answering a key update)
    while (got < len) {
      // Repeated for each read, so that a wait is set from the time still left.
      if (!ApplyWaits()) {
        timed_out = true;
        break;
      }
      ERR_clear_error();
      const int read = SSL_read(ssl_, buffer + got, static_cast<int>(len - got));
      const int sys_error = errno;
      if (read > 0) {
        got += static_cast<std::uint32_t>(read);
        continue;
      }
      const int ssl_error = SSL_get_error(ssl_, read);
      if (ssl_error == SSL_ERROR_SYSCALL && sys_error == EINTR) continue;
      if (IsRetry(ssl_error, sys_error)) {
        // Without a deadline, one expired socket wait ends the call; a read that brings data
        // starts a fresh wait.
        if (HasDeadline()) continue;  // a query's deadline decides how long to wait (checked above)
        timed_out = true;
        break;
      }
      // An orderly end by the peer (SSL_ERROR_ZERO_RETURN) also lands here; it is not fatal, so
      // Disconnect still answers with close_notify.
      ssl_failed_ = IsFatal(ssl_error);
      break;
    }
  }
  ReportSlowReceive(start);
  if (got == len) return static_cast<int>(len);
  // Only a time-out before the first byte keeps the connection. With len 12 and 8 bytes read, the
  // 8 are gone from the stream and the caller gets no count, so the next read would start
  // mid-message; the connection is dropped instead.
  if (timed_out && got == 0) {
    // Set explicitly, since the guard and ReportSlowReceive ran after the read.
    errno = EAGAIN;
    return -1;
  }
  std::printf("ssl receive failed\n");
  std::printf("TcpSslClient::Close()\n");
  Disconnect();
  return -1;
}

}  // namespace korva::lidar

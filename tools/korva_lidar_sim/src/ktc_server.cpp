/*
 * Plays one scenario on each accepted loopback connection, over plain TCP or TLS. RunKtcServer
 * prepares the TLS context, the signal handlers and the listener, then Serve accepts in the
 * calling thread and starts a thread per connection. There Handle does the handshake and the
 * optional wait for standard input, and Answer resets the connection or reads one request and
 * writes the pieces from PlanKtcReply. The threads share g_stop_signal, which the poll loops test
 * about every 100 ms, and two mutexes for standard output and input. Serve joins the threads
 * before it returns, so the options and the context outlive them.
 */
#include "korva_lidar_sim/ktc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/options.h"

namespace korva_sim {

namespace {

constexpr char kCommand[] = "ktc-server";
constexpr int kPollMs = 100;
constexpr auto kPieceGap = std::chrono::milliseconds(20);  // between the writes of one reply
constexpr std::uint32_t kMaxRequestPayload = 1 << 20;
constexpr int kHandshakeTimeoutS = 5;

// Set by the signal handler or at the end of Serve, and not cleared again, so one process serves
// once.
volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int) { g_stop_signal = 1; }

std::mutex g_print_mutex;  // guards standard output: one whole line at a time

// One line on standard output, flushed at once (tests wait for these lines).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::printf("korva_lidar_sim %s: ", kCommand);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

std::string OpenSslErrors() {
  std::string text;
  // ERR_get_error takes the oldest error off the calling thread's queue, so the loop also empties
  // it and a later report does not repeat these.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text.empty() ? "no OpenSSL error" : text;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Context = std::unique_ptr<SSL_CTX, CtxFree>;

Context MakeServerContext(const KtcServerOptions& options, std::string* error) {
  Context ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "SSL_CTX_new failed: " + OpenSslErrors();
    return nullptr;
  }
  if (options.tls11_only) {
    // TLS 1.1 needs the lowest security level of OpenSSL 3.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1) {
      *error = "TLS 1.1 is not available: " + OpenSslErrors();
      return nullptr;
    }
  }
  // The key check compares the two files loaded before it, so it comes last. The certificate call
  // takes the first certificate of the PEM file and ignores a chain after it.
  if (SSL_CTX_use_certificate_file(ctx.get(), options.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options.private_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot use the certificate " + options.certificate + " with its key: " + OpenSslErrors();
    return nullptr;
  }
  if (options.require_client_certificate) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.ca.c_str(), nullptr) != 1) {
      *error = "cannot load the CA " + options.ca + ": " + OpenSslErrors();
      return nullptr;
    }
    // SSL_VERIFY_PEER alone asks for a certificate but accepts a client that sends none; the
    // second flag refuses it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// One accepted connection, plain or TLS.
class Stream {
 public:
  // Owns ssl, which is null on plain TCP, but not fd: SSL_free leaves a descriptor given by
  // SSL_set_fd open, and Handle closes it.
  Stream(int index, int fd, SSL* ssl) : index_(index), fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // False when the client closed first (or an error or the stop came).
  bool ReadExactly(std::uint8_t* buffer, std::size_t size) {
    // One read may bring part of the bytes, so they are added up. A size of 0 succeeds without a
    // read, as for a request with no payload.
    std::size_t got = 0;
    while (got < size) {
      const long n = ReadSome(buffer + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool WriteAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // An empty piece does not get here, which matters because SSL_write has no defined result
      // for 0 bytes. SSL_write also has no MSG_NOSIGNAL, so on TLS it is the ignored SIGPIPE that
      // keeps a closed client from ending the process.
      const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                     : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        if (ssl_ == nullptr && errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits until the client closes its side (or the stop); the bytes it sends meanwhile are dropped.
  void WaitForClientClose() {
    std::uint8_t sink[4096];
    while (ReadSome(sink, sizeof(sink)) > 0) {
    }
  }
  // Sends a FIN, then a reset: the client's next send meets a connection its peer has reset.
  void Reset() {
    ::shutdown(fd_, SHUT_WR);
    // Linger with a time of 0 makes close() abort the connection; the reset itself goes out when
    // Handle closes the descriptor.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  }
  // A clean end: close_notify on TLS (the socket is closed by the owner).
  void Finish() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }
  int index() const { return index_; }

 private:
  // Bytes read, 0 at the client's close, -1 on an error or the stop.
  long ReadSome(std::uint8_t* buffer, std::size_t size) {
    for (;;) {
      if (g_stop_signal != 0) return -1;
      // OpenSSL may hold decrypted bytes that poll cannot see. When the 8 bytes of a request
      // arrive in one record, the read of 2 leaves 6 pending, and a poll would wait for bytes that
      // are already here.
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd wait{fd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) return -1;
      }
      if (ssl_ == nullptr) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_, n);
      // An incomplete record, or the receive limit set in Handle running out, is no failure: go
      // round again past the stop test.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      // A close_notify counts as the client's close; a TCP close without one gives -1.
      return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }

  int index_;
  int fd_;
  SSL* ssl_;
};

std::uint32_t BigEndian32(const std::uint8_t* in) {
  // Widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit an int. 00
  // 00 04 00 gives 1024.
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | in[3];
}

// Reads one request (KTC 1.0 or 2.0 framing) and drops its payload; false after saying why.
bool ReadRequest(Stream& stream, std::uint8_t* command) {
  std::uint8_t header[12] = {};
  // Two bytes tell the framings apart; asking for 12 at once could wait for bytes that a 1.0
  // request does not have.
  if (!stream.ReadExactly(header, 2)) {
    Say("connection %d: closed by the client before a request", stream.index());
    return false;
  }
  const bool ktc2 = header[0] == 'W' && header[1] == 'u';
  if (!ktc2 && !(header[0] == 'G' && header[1] == 't')) {
    Say("connection %d: not a KTC request (0x%02x 0x%02x)", stream.index(), header[0], header[1]);
    return false;
  }
  const std::size_t header_size = ktc2 ? 12 : 8;
  if (!stream.ReadExactly(header + 2, header_size - 2)) {
    Say("connection %d: request header incomplete", stream.index());
    return false;
  }
  *command = ktc2 ? header[3] : header[2];
  // The length fills the last four bytes of both headers, at offset 4 or 8.
  const std::uint32_t length = BigEndian32(header + header_size - 4);
  // Tested before the buffer is allocated, since the client chooses this number; exactly 1 MiB
  // passes.
  if (length > kMaxRequestPayload) {
    Say("connection %d: request payload of %u bytes refused", stream.index(), length);
    return false;
  }
  // Read though not used: closing a TCP socket with unread bytes makes Linux send a reset, which
  // can cost the client the reply.
  std::vector<std::uint8_t> payload(length);
  if (!stream.ReadExactly(payload.data(), payload.size())) {
    Say("connection %d: request payload incomplete", stream.index());
    return false;
  }
  Say("connection %d: request command %u (KTC %s, %u payload bytes)", stream.index(), *command,
      ktc2 ? "2.0" : "1.0", length);
  return true;
}

void Answer(Stream& stream, KtcScenario scenario, const std::vector<std::uint8_t>& payload) {
  const int index = stream.index();
  if (scenario == KtcScenario::kReset) {
    stream.Reset();  // the close that follows sends the reset
    return;
  }
  std::uint8_t command = 0;
  if (!ReadRequest(stream, &command)) return;
  const KtcReplyPlan plan = PlanKtcReply(scenario, command, payload);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < plan.writes.size(); ++i) {
    // The gap, with TCP_NODELAY set in Serve, helps the client receive the pieces apart; the four
    // of split-header take three gaps, 60 ms.
    if (i > 0) std::this_thread::sleep_for(kPieceGap);
    if (!stream.WriteAll(plan.writes[i])) {
      Say("connection %d: write failed after %zu bytes", index, sent);
      return;
    }
    sent += plan.writes[i].size();
  }
  Say("connection %d: sent %zu bytes (%s)", index, sent, KtcScenarioName(scenario));
  if (plan.close_after) {
    stream.Finish();
    Say("connection %d: closing", index);
    return;
  }
  stream.WaitForClientClose();
  Say("connection %d: closed by the client", index);
}

std::mutex g_stdin_mutex;  // guards standard input: one connection reads its line at a time

// Waits for one line on standard input (or its end, or the stop).
void WaitForStdinLine() {
  // Held for the whole wait, so a line releases one connection; which waiting thread goes next is
  // not fixed. At a stop the holder leaves within about kPollMs, and the next one then sees the
  // flag.
  std::lock_guard<std::mutex> lock(g_stdin_mutex);
  for (;;) {
    if (g_stop_signal != 0) return;
    pollfd wait{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char byte = 0;
    // One byte at a time and unbuffered, so what follows the newline stays for the next
    // connection. At the end of input read gives 0, and later waits return at once too.
    if (ready < 0 || ::read(STDIN_FILENO, &byte, 1) != 1 || byte == '\n') return;
  }
}

// The atomic can be neither copied nor moved, so a Connection has to be built in place in its
// list.
struct Connection {
  std::thread thread;
  std::atomic<bool> done{false};
};

class Server {
 public:
  Server(const KtcServerOptions& options, SSL_CTX* ctx) : options_(options), ctx_(ctx) {}

  void Serve(int listener) {
    const auto start = std::chrono::steady_clock::now();
    while (g_stop_signal == 0) {
      // A duration of 0 sets no limit; steady_clock does not follow changes of the system time.
      if (options_.duration_s > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options_.duration_s) {
        break;
      }
      Reap(false);
      pollfd wait{listener, POLLIN, 0};
      if (::poll(&wait, 1, kPollMs) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = ++accepted_;
      // Connections count from 1 and the last scenario repeats: with three scenarios, connections
      // 1, 3 and 5 take entries 0, 2 and 2. The list must not be empty, or the index would wrap
      // below 0.
      const KtcScenario scenario =
          options_.scenarios[std::min<std::size_t>(static_cast<std::size_t>(index), options_.scenarios.size()) - 1];
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      Say("connection %d: accepted, scenario %s", index, KtcScenarioName(scenario));
      // A list keeps its elements in place as others come and go, so the reference held by the
      // thread stays valid until Reap erases the entry.
      connections_.emplace_back();
      Connection& connection = connections_.back();
      connection.thread = std::thread([this, &connection, fd, index, scenario] {
        Handle(fd, index, scenario);
        connection.done = true;
      });
    }
    g_stop_signal = 1;  // ends every connection's waits
    // The flag has to be set first: when the duration ran out no signal has set it, and the join
    // would wait for clients that stay connected.
    Reap(true);
    Say("served %d connections", accepted_);
  }

 private:
  void Handle(int fd, int index, KtcScenario scenario) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      // SSL_accept blocks, and this limit ends a receive that gets nothing for 5 s. It applies to
      // a single receive, not to the handshake as a whole, and stays set afterwards.
      const timeval handshake_limit{kHandshakeTimeoutS, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &handshake_limit, sizeof(handshake_limit));
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        Say("connection %d: TLS handshake failed: %s", index, OpenSslErrors().c_str());
        // No Stream owns ssl yet, so it is freed here.
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
        return;
      }
      Say("connection %d: TLS handshake done (%s)", index, SSL_get_version(ssl));
    }
    if (options_.gate_on_stdin) {
      Say("connection %d: waiting for a line on standard input", index);
      WaitForStdinLine();
    }
    {
      Stream stream(index, fd, ssl);
      Answer(stream, scenario, options_.payload);
    }
    ::close(fd);  // after the stream: no TLS call may follow the close
    if (scenario == KtcScenario::kReset) Say("connection %d: reset", index);
  }

  void Reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->done) {
        // Destroying a std::thread that is still joinable ends the program, so the join comes
        // before the erase.
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Neither the options nor the context is owned; both must outlive the Server, and ctx_ is null
  // for plain TCP.
  const KtcServerOptions& options_;
  SSL_CTX* ctx_;
  std::list<Connection> connections_;  // main thread only; each thread writes only its own `done`
  int accepted_ = 0;
};

int Listen(const KtcServerOptions& options, std::uint16_t* port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (!ParseLoopbackIPv4(options.address, &address.sin_addr)) {
    PrintError(kCommand, "--address must be a loopback IPv4 address: " + options.address);
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  socklen_t size = sizeof(address);
  // SO_REUSEADDR has to be set before bind, and lets a restart take a port whose old connections
  // are in TIME_WAIT. getsockname comes after bind and overwrites the address, so a requested port
  // 0 comes back as the one the system chose.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    PrintError(kCommand, "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                             std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int RunKtcServer(const KtcServerOptions& options) {
  Context ctx;
  if (options.tls) {
    std::string error;
    ctx = MakeServerContext(options, &error);
    if (!ctx) {
      PrintError(kCommand, error);
      return kExitFailure;
    }
  }
  // A client's reset must not end the emulator; SIGINT and SIGTERM stop it between connections' waits.
  ::signal(SIGPIPE, SIG_IGN);
  // The flags stay 0, without SA_RESTART, so an interrupted call returns EINTR, which the read and
  // wait loops handle.
  struct sigaction stop{};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  std::uint16_t port = 0;
  const int listener = Listen(options, &port);
  if (listener < 0) return kExitFailure;
  // Printed after listen has succeeded, so a client that waits for this line can connect at once;
  // with port 0 it tells the port.
  Say("listening on %s:%u (%s)", options.address.c_str(), static_cast<unsigned>(port),
      !options.tls ? "plain TCP" : options.tls11_only ? "TLS 1.1 only" : "TLS");
  Server server(options, ctx.get());
  server.Serve(listener);
  ::close(listener);
  return kExitOk;
}

}  // namespace korva_sim

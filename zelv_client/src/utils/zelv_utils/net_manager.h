// TCP client towards a LiDAR: bounded connects, one HTTP GET per request, line commands and file transfers.
//
// Every operation opens a connection of its own, performs one exchange and closes it, except
// open_tcp_connection and connect_and_send_command, which hand the open socket to their caller (who closes it
// with close_fd). The fields are set by the constructor only and each operation works on its own socket and
// buffers, so any number of threads may call operations on one object at the same time.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvar {

// 1 when `text` is a dotted IPv4 address (stored in network order into the 4 bytes at `out`), 0 when it is not,
// -1 on error.
int zelv_inet_pton(const char* text, void* out);

// get_connection results (a socket of 0 or more on success).
enum NetConnectError : int {
  kConnSocket = -1,          // socket() failed
  kConnAddress = -2,         // not a dotted IPv4 address
  kConnKeepAlive = -3,
  kConnNoDelay = -4,
  kConnQuickAck = -5,
  kConnRecvBuffer = -6,
  kConnRecvTimeout = -7,
  kConnGetFlags = -8,
  kConnSetNonBlocking = -9,
  kConnWait = -10,           // the wait for the connection failed
  kConnPendingError = -11,   // SO_ERROR unreadable
  kConnFailed = -12,         // connection failed with an error other than refused
  kConnTimeout = -13,        // nothing happened within the time-out
  kConnImmediateError = -14, // connect() failed at once
  kConnGetFlagsAfter = -15,
  kConnSetBlocking = -16,
  kConnRefused = -17,        // refused until the time-out was used up
};

// get_url results besides 0 and the (negative) results of get_connection and of the send.
enum GetUrlError : int {
  kUrlBadBuffer = -1,        // buffer size 0 or 1, or a request that does not fit its 65536-byte buffer
  kUrlCheckFailed = -9,      // reply checksum or protocol version refused
  kUrlBadStatusLine = -10,
  kUrlBodyTooBig = -11,      // the announced body does not fit into the buffer
  kUrlBodyIncomplete = -12,  // the peer closed or failed before the whole body arrived
  kUrlBodyTooLong = -14,     // more body bytes than announced
  kUrlNoContentLength = -15,  // no Content-Length before the header end, or one that is not a decimal number
  kUrlHeaderTooBig = -16,    // the buffer filled up before the header end
  kUrlReadFailed = -17,      // read failed or peer closed before the header end
};

// send_command_v results besides the socket.
enum SendCommandError : int {
  kCmdFormat = -1,      // cannot be formatted, empty, or longer than 65535 characters
  kCmdNoNewline = -2,   // exactly 65535 characters: no room for the newline
  kCmdWrite = -3,
  kCmdRecv = -6,
  kCmdBadReply = -7,    // no empty line within the reply capacity, or a capacity below 1
  kCmdPeerClosed = -8,
};

constexpr int kNetRecvBufferSize = 524288;     // receive buffer of get_url and the command operations
constexpr size_t kHttpRequestBufferSize = 65536;
constexpr size_t kCommandBufferSize = 65536;   // a command line is at most 65535 characters with its newline
constexpr uint16_t kNetLogPort = 8675;         // the LiDAR's log and file port
constexpr double kNetMinTimeout = 0.001;

class NetManager {
 public:
  // ip_addr: "a.b.c.d" or "a.b.c.d:port" (a port of 1 to 65535 there replaces `port`); not null, shorter than
  // 64 characters (a caller's bug otherwise). timeout in seconds, stored as at least 0.001.
  NetManager(const char* ip_addr, uint16_t port, double timeout);
  ~NetManager() {}

  const char* ip() const { return ip_; }
  uint16_t port() const { return port_; }
  double timeout() const { return timeout_; }

  // Connected blocking IPv4 TCP socket with keep-alive, no-delay, quick acknowledgement, the receive buffer size
  // and (timeout not 0) a receive time-out of `timeout` seconds; or a NetConnectError. The connect wait is
  // bounded by `timeout`; a refused connection is tried again every 10 ms until the time-out is used up.
  static int get_connection(const char* ip, uint16_t port, int recv_buffer_size, double timeout);

  // Why the calling thread's last request or connection failed, with the address and port ("cannot connect to
  // 10.0.0.2:8001: connection refused"); set by get_url, open_tcp_connection and the command channel on every
  // failure, empty before the first.
  static std::string last_failure();
  static void set_last_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // The reason of a get_connection failure: its code with the errno the connect left.
  static std::string connect_failure_text(int code, int error);
  // get_connection to ip_:port_; a failure is its code minus 200.
  int open_tcp_connection(int recv_buffer_size, double timeout);

  // One HTTP/1.1 GET of `url` (path and query) to ip_:port (0: port_) on a fresh connection, reply read into
  // buffer[0, buffer_size). 0 when a complete reply passed its checks: *status holds the HTTP status (not
  // judged), *body (may be null) points at the body inside `buffer`, terminated, *content_length (may be null)
  // its length. Otherwise a GetUrlError, a NetConnectError, or -1 when the request could not be sent whole.
  // The text in the buffer is terminated after the last byte received on every path that read.
  int get_url(const char* url, char* buffer, size_t buffer_size, int* status, char** body, int* content_length,
              uint16_t port, double timeout) const;

  // Reads exactly n bytes: plain reads with flags 0 or -1 (works on files), socket receives with other flags.
  // n, 0 when n is 0, -1 on failure or end of data. Interrupted reads are repeated.
  static ssize_t recv_n(int fd, void* buffer, size_t n, int flags);
  // Writes all n bytes, continuing after partial writes. n, 0 when n is 0, -1 on failure (a broken connection
  // is reported, it raises no SIGPIPE).
  static ssize_t write_n(int fd, const void* buffer, size_t n);

  // Sends one printf-formatted line (a newline is appended) on `sock`, which stays the caller's. With a reply
  // buffer, receives until the reply holds "\n\n" (at most *reply_len bytes; *reply_len gets the count; the
  // reply is not terminated). The socket, or a SendCommandError.
  static int send_command_v(int sock, char* reply, int* reply_len, const char* format, va_list args);
  static int send_command(int sock, char* reply, int* reply_len, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Connects to ip_:port_ (timeout_) and sends the command. The open socket, which the caller reads from and
  // closes; or get_connection's code minus 200; or send_command_v's code.
  int connect_and_send_command(char* reply, int* reply_len, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Sends the command on a fresh connection (two attempts) and returns the reply up to and including the first
  // newline of its closing "\n\n", as a malloc'ed text the caller frees; null on failure.
  char* send_command_and_get_reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
  char* send_command_and_get_reply_v(const char* format, va_list args);
  // 0 when a reply came (discarded), -1 otherwise.
  int send_command_and_free_reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // 0 when a reply came and was written to standard output, -1 otherwise.
  int send_command_and_print_reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int send_command_and_print_reply_v(const char* format, va_list args);

  // File transfers on a fresh connection to ip_:port_: the printf-formatted command line, then a frame of a
  // 4-byte big-endian length, the data and a 33-byte MD5 text.
  // recv_file: data written to out_fd. 0; connection code - 300; command code - 200; -1 length not received;
  // -2 data not received; -3 output not written; -4 digest not received; -5 digest mismatch.
  int recv_file(int out_fd, bool check_md5, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // recv_file_to_buffer: data read into buffer (which must hold length + 1 bytes; terminated after the data).
  // The length; connection code - 300; command code - 200; -1 length not received; -2 file too large for the
  // buffer; -3 data not received; -4 digest not received; -5 digest mismatch.
  int recv_file_to_buffer(char* buffer, int buffer_size, bool check_md5, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // send_file: the local file is sent and the peer's 4-byte big-endian acknowledgement must equal its length.
  // 0; -1 file status unreadable or file of 4 GiB or more; connection code - 300; command code - 200; -2 length
  // not sent; -4 file not opened; the failed copy's result - 300; -5 file read short; -6 digest not sent;
  // -7 acknowledgement not received; -8 acknowledgement differs.
  int send_file(const char* path, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  char ip_[64];
  uint16_t port_;
  double timeout_;
};

}  // namespace zelvar

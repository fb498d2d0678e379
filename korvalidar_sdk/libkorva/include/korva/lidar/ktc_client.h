// KTC command client: one request, one reply, over plain TCP or TLS. The library uses it once at start-up to read
// the LiDAR's angle correction data (GetCorrectionInfo); a LiDAR that is silent, refuses or resets makes that
// return -1 within the query deadline, and the caller falls back to the correction file.
//
// Every query is bounded: it ends by its deadline (connects and reconnects included), the header hunt gives up
// after kMaxHeaderHuntBytes bytes without an identifier, and a reply announcing more than kMaxReplyPayload bytes
// (or a length that does not fit a positive int32) fails the query. A failed query closes the connection,
// since the rest of its reply may still be on the way; the next query reconnects.
//
// Lines are printed on standard output (the OpenSSL error queue on standard error). Nothing throws.
// Threads: one thread at a time; no locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korva/lidar/client_base.h"
#include "korva/lidar/ktc_parser.h"

namespace korva::lidar {

// client_mode values.
constexpr int kKtcClientTcp = 0;
constexpr int kKtcClientTls = 1;

constexpr std::chrono::milliseconds kDefaultQueryDeadline{5000};
constexpr std::size_t kMaxHeaderHuntBytes = 64 * 1024;
constexpr std::uint32_t kMaxReplyPayload = 4 * 1024 * 1024;
constexpr std::uint32_t kLargeReplyWarning = 10240;  // a longer reply is read, with a warning
constexpr std::size_t kMaxFlushBytes = 64 * 1024;

class KtcClient {
 public:
  // Prints "KtcClient::KtcClient()" with the address and port, builds a TcpSslClient (client_mode 1) or a
  // TcpClient (0) and opens it, then the parser of `ktc_version`. The paths (null or empty: not given) are
  // copied by the client. A failed open is not an error here: every query reconnects.
  KtcClient(std::string ip, std::uint16_t port, bool flag, int client_mode, int ktc_version,
            const char* certificate = nullptr, const char* private_key = nullptr, const char* ca = nullptr,
            std::chrono::milliseconds query_deadline = kDefaultQueryDeadline);
  // Over a given channel (opened or not), e.g. a test's.
  KtcClient(std::shared_ptr<ClientBase> client, int ktc_version,
            std::chrono::milliseconds query_deadline = kDefaultQueryDeadline);
  KtcClient(const KtcClient&) = delete;
  KtcClient& operator=(const KtcClient&) = delete;

  // Sends `payload` as `command` and reads the reply's payload into `reply` (left unchanged for an empty one).
  // Prints "exec time: <ms>ms" in every case. 0 on success, -1 on failure.
  int QueryCommand(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                   std::uint8_t command);
  // Command 5 with an empty payload: 0 with the correction data in `reply`, -1 when the query failed or the
  // reply was empty.
  int GetCorrectionInfo(std::vector<std::uint8_t>& reply);
  // As GetCorrectionInfo, also printing "Read correction file from lidar success" or "... fail".
  int ReadCorrectionFromLidar(std::vector<std::uint8_t>& reply);
  // Commands 168 and 169 with an empty payload; the result rule of GetCorrectionInfo.
  int Query168(std::vector<std::uint8_t>& reply);
  int Query169(std::vector<std::uint8_t>& reply);
  // A query whose reply payload is discarded: QueryCommand's result.
  int QueryDiscardingReply(const std::vector<std::uint8_t>& payload, std::uint8_t command);
  // Reads what is pending without waiting, up to 1500 bytes at a time (at most kMaxFlushBytes in all), printing
  // "TcpFlushIn, len" and each byte in hex. Plain TCP only: a TLS channel reads whole records, so it is left.
  void TcpFlushIn();
  int SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms);
  // CRC-32 with polynomial 0x04C11DB7, most significant bit first, start 0xFFFFFFFF, no final inversion.
  std::uint32_t Crc32(const std::uint8_t* data, std::size_t len) const;
  // True when `data` starts with a valid reply header of this client's framing for `command`.
  bool CheckReplyHeader(const std::uint8_t* data, std::size_t len, std::uint8_t command) const;

  // Why the last query (or its correction rule) failed, for a line ("Connection refused", "no reply within the
  // deadline of 5000 ms", "return code 1", ...); empty after a success.
  const std::string& last_failure() const { return last_failure_; }

  std::chrono::milliseconds query_deadline() const { return query_deadline_; }
  void set_query_deadline(std::chrono::milliseconds deadline) { query_deadline_ = deadline; }

 private:
  // Steps of QueryCommand; each prints why it failed.
  int RunQuery(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply, std::uint8_t command,
               bool* request_sent);
  bool ReadHeader(GeneralKtcParser& parser, std::uint8_t* header);
  bool ReadExactly(std::uint8_t* buffer, std::uint32_t len);
  // One Receive, waiting out time-outs (the connection stays open) until the deadline; false when the read gave
  // nothing: the peer closed, an error, or the deadline.
  bool ReceiveSome(std::uint8_t* buffer, std::uint32_t len, int* received);
  int QueryNonEmpty(std::uint8_t command, std::vector<std::uint8_t>& reply);

  // Reopens the channel when a query finds it closed (a failed query closes it, and Close forgets the target).
  // Copied at construction: the caller's strings are borrowed. A given channel has no target of ours.
  bool ReopenIfClosed();
  bool has_target_ = false;
  std::string ip_;
  std::uint16_t port_ = 0;
  bool flag_ = false;
  std::string certificate_path_;
  std::string private_key_path_;
  std::string ca_path_;
  int client_mode_ = kKtcClientTcp;
  std::chrono::milliseconds query_deadline_;
  std::shared_ptr<ClientBase> client_;  // none for an unknown client mode
  std::shared_ptr<KtcParser> parser_;
  std::string last_failure_;  // see last_failure
};

}  // namespace korva::lidar

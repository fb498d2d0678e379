/*
 * Sends KTC commands to a LiDAR over TCP or TLS, one at a time, and hands back the payload of each
 * reply. Queries go through QueryCommand, which puts one deadline on the channel for the whole
 * exchange, and RunQuery, which builds the request, reopens a closed channel, sends, and reads
 * header and payload. CheckReplyHeader leaves the header in the parser, and the return code and
 * length are then read from there. Queries share the channel, that stored header and
 * last_failure_, so they must run one after another.
 */
#include "korva/lidar/ktc_client.h"

#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/crc.hpp>

#include "korva/lidar/clock.h"
#include "korva/lidar/tcp_client.h"
#include "korva/lidar/tcp_ssl_client.h"

namespace korva::lidar {

namespace {

// Polynomial 0x04C11DB7, most significant bit first, start 0xFFFFFFFF, no final inversion.
using KtcCrc32 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false>;

constexpr std::size_t kFlushChunk = 1500;
// RunQuery casts the request size to the 16-bit length that Send takes, so anything larger has to
// be refused first.
constexpr std::uint16_t kMaxRequestSize = 0xffff;  // one Send

// Turns a path stored as "" back into the null that Open gets for "not given". The pointer is
// valid only while the string lives unchanged, which holds for the member strings passed here.
const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// Copies address and paths into members, because ReopenIfClosed needs them again long after the
// caller's pointers may be gone. An unknown client mode leaves client_ null, and every query then
// returns -1.
KtcClient::KtcClient(std::string ip, std::uint16_t port, bool flag, int client_mode, int ktc_version,
                     const char* certificate, const char* private_key, const char* ca,
                     std::chrono::milliseconds query_deadline)
    : has_target_(true),
      ip_(std::move(ip)),
      port_(port),
      flag_(flag),
      certificate_path_(certificate != nullptr ? certificate : ""),
      private_key_path_(private_key != nullptr ? private_key : ""),
      ca_path_(ca != nullptr ? ca : ""),
      client_mode_(client_mode),
      query_deadline_(query_deadline) {
  std::printf("KtcClient::KtcClient() IP %s port %u\n", ip_.c_str(), static_cast<unsigned>(port_));
  if (client_mode == kKtcClientTls) {
    client_ = std::make_shared<TcpSslClient>();
    // The result of Open is not needed here: if the channel is not open, the first query tries
    // again through ReopenIfClosed.
    client_->Open(ip_, port_, flag_, NullIfEmpty(certificate_path_), NullIfEmpty(private_key_path_),
                  NullIfEmpty(ca_path_));
  } else if (client_mode == kKtcClientTcp) {
    client_ = std::make_shared<TcpClient>();
    client_->Open(ip_, port_, flag_, nullptr, nullptr, nullptr);
  } else {
    std::printf("KtcClient::KtcClient(), unknown client mode %d\n", client_mode);
  }
  parser_ = std::make_shared<KtcParser>(ktc_version);
  if (parser_->parser() == nullptr) std::printf("KtcClient::KtcClient(), unknown KTC version %d\n", ktc_version);
}

// The mode is taken from the channel's dynamic type, since the caller passes none; TcpFlushIn
// depends on it. A null client counts as TCP here, and QueryCommand answers it with -1.
KtcClient::KtcClient(std::shared_ptr<ClientBase> client, int ktc_version, std::chrono::milliseconds query_deadline)
    : client_mode_(dynamic_cast<TcpSslClient*>(client.get()) != nullptr ? kKtcClientTls : kKtcClientTcp),
      query_deadline_(query_deadline),
      client_(std::move(client)),
      parser_(std::make_shared<KtcParser>(ktc_version)) {}

// Needs a non-null client_, which QueryCommand has checked. True does not prove that the channel
// is open: for a channel without a known target the attempt is left to Send.
bool KtcClient::ReopenIfClosed() {
  if (client_->IsOpened() || !has_target_) return true;  // a given channel reconnects by itself
  if (client_mode_ == kKtcClientTls) {
    return client_->Open(ip_, port_, flag_, NullIfEmpty(certificate_path_), NullIfEmpty(private_key_path_),
                         NullIfEmpty(ca_path_));
  }
  return client_->Open(ip_, port_, flag_, nullptr, nullptr, nullptr);
}

int KtcClient::QueryCommand(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                            std::uint8_t command) {
  const std::uint32_t start = GetMonotonicMicros();
  int result = -1;
  last_failure_.clear();
  if (client_ == nullptr) {
    last_failure_ = "no client (unknown client mode)";
    std::printf("KtcClient::QueryCommand, no client\n");
  } else {
    // One deadline covers connecting, sending and all reads together, so a reply that trickles in
    // cannot extend the query. It is cleared afterwards so that it does not cut short later use of
    // the channel.
    client_->SetDeadline(ClientBase::Clock::now() + query_deadline_);
    bool request_sent = false;
    result = RunQuery(payload, reply, command, &request_sent);
    client_->ClearDeadline();
    // The rest of a failed reply may still arrive: the next query must not take it for its own.
    if (result != 0 && request_sent && client_->IsOpened()) client_->Close();
  }
  // The unsigned difference stays right when the 32-bit counter wraps once: from 0xFFFFFFF0 to
  // 0x10 it is 32 us.
  std::printf("exec time: %fms\n", static_cast<float>(GetMonotonicMicros() - start) / 1000.0f);
  return result;
}

int KtcClient::RunQuery(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                        std::uint8_t command, bool* request_sent) {
  GeneralKtcParser* parser = parser_ != nullptr ? parser_->parser() : nullptr;
  if (parser == nullptr) {
    last_failure_ = "unknown KTC version";
    std::printf("KtcClient::QueryCommand, no parser for KTC version %d\n", parser_ != nullptr ? parser_->version() : 0);
    return -1;
  }
  std::vector<std::uint8_t> request;
  // The request is built before the channel is touched, so one that is too large costs no
  // connection. With the 8-byte header of KTC 1.0 up to 65,527 payload bytes fit, with the 12
  // bytes of KTC 2.0 up to 65,523.
  const int size = parser->BuildRequest(payload, request, command);
  if (size < 0 || size > kMaxRequestSize) {
    last_failure_ = "the request does not fit one send";
    std::printf("KtcClient::QueryCommand, request of %zu payload bytes does not fit one send\n", payload.size());
    return -1;
  }
  if (!ReopenIfClosed()) {
    last_failure_ =
        "no connection: " + (client_->LastFailure().empty() ? std::string("connect failed") : client_->LastFailure());
    return -1;
  }
  *request_sent = true;
  const int sent = client_->Send(request.data(), static_cast<std::uint16_t>(size), 0);
  if (sent != size) {
    last_failure_ = "the request could not be sent";
    std::printf("KtcClient::QueryCommand, send failed: %d of %d bytes\n", sent, size);
    return -1;
  }

  // Sized for the longer KTC 2.0 header, which leaves room for the KTC 1.0 one as well.
  std::uint8_t header[kKtc2HeaderSize] = {};
  if (!ReadHeader(*parser, header)) return -1;
  // This call also stores the header in the parser. ReturnCode, Command and PayloadLength below
  // read that copy, so they must come after it.
  if (!parser->CheckReplyHeader(header, parser->HeaderSize(), command)) {
    last_failure_ = "a reply with return code " + std::to_string(parser->ReturnCode()) + " to command " +
                    std::to_string(parser->Command());
    std::printf("KtcClient::QueryCommand,RspCode invalid:%c, u8HeaderBuf: \n", static_cast<char>(parser->ReturnCode()));
    return -1;
  }
  const std::uint32_t length = parser->PayloadLength();
  // The announced length is checked before it is used as an allocation size.
  if (length > static_cast<std::uint32_t>(INT32_MAX) || length > kMaxReplyPayload) {
    last_failure_ = "a reply of " + std::to_string(length) + " bytes, above the limit";
    std::printf("KtcClient::QueryCommand, nPayLoadLen %u above the limit of %u bytes\n", length, kMaxReplyPayload);
    return -1;
  }
  // An empty payload is a success that leaves reply as the caller passed it in; QueryNonEmpty
  // starts from an empty vector and can therefore tell the case apart.
  if (length == 0) return 0;
  if (length > kLargeReplyWarning) std::printf("KtcClient::QueryCommand, warning, nPayLoadLen too large:%u\n", length);
  // Read into a separate vector, so that reply changes only when the whole payload has arrived.
  std::vector<std::uint8_t> payload_read(length);
  if (!ReadExactly(payload_read.data(), length)) return -1;
  reply = std::move(payload_read);
  return 0;
}

// Skips stray bytes until the two identifier bytes stand at header[0], then fills the rest of the
// header. No read asks for more than the header still lacks, so payload bytes stay in the channel
// for ReadExactly.
bool KtcClient::ReadHeader(GeneralKtcParser& parser, std::uint8_t* header) {
  const std::size_t header_size = parser.HeaderSize();
  const std::uint8_t id0 = parser.IdentifierByte0();
  const std::uint8_t id1 = parser.IdentifierByte1();
  std::size_t have = 0;
  std::size_t discarded = 0;
  bool found = false;
  while (have < header_size) {
    int received = 0;
    if (!ReceiveSome(header + have, static_cast<std::uint32_t>(header_size - have), &received)) return false;
    have += static_cast<std::size_t>(received);
    if (found) continue;
    // Only pairs of bytes that were both read are compared.
    std::size_t at = 0;
    while (at + 1 < have && !(header[at] == id0 && header[at + 1] == id1)) ++at;
    if (at + 1 < have) {
      // Example with an 8-byte header: after reading x y G t 7, at is 2, three bytes move to the
      // front, have becomes 3 and the next read asks for 5.
      std::memmove(header, header + at, have - at);
      have -= at;
      found = true;
      continue;
    }
    // No identifier: a trailing first identifier byte may begin one split across two reads.
    const std::size_t keep = header[have - 1] == id0 ? 1 : 0;
    // After x y G the G is kept and discarded grows by 2; after x y z it grows by 3. The count
    // bounds the hunt on a channel that keeps sending other data.
    discarded += have - keep;
    if (discarded >= kMaxHeaderHuntBytes) {
      last_failure_ = "no reply header in the first " + std::to_string(discarded) + " bytes";
      std::printf("KtcClient::QueryCommand, no reply header in the first %zu bytes\n", discarded);
      return false;
    }
    // have is at least 1 here, as ReceiveSome succeeds only with data. When keep is 0 the copied
    // byte does not matter, because the next read starts at header[0].
    header[0] = header[have - 1];
    have = keep;
  }
  return true;
}

// Each pass asks only for the bytes still missing, since one receive may return fewer than
// requested.
bool KtcClient::ReadExactly(std::uint8_t* buffer, std::uint32_t len) {
  std::uint32_t got = 0;
  while (got < len) {
    int received = 0;
    if (!ReceiveSome(buffer + got, len - got, &received)) {
      std::printf("KtcClient::QueryCommand, payload incomplete: %u of %u bytes\n", got, len);
      return false;
    }
    got += static_cast<std::uint32_t>(received);
  }
  return true;
}

// On success at least one byte was read, which the loops in ReadHeader and ReadExactly need to
// make progress. Without a deadline DeadlinePassed is false and time-outs are retried without end,
// so callers rely on the one QueryCommand sets.
bool KtcClient::ReceiveSome(std::uint8_t* buffer, std::uint32_t len, int* received) {
  for (;;) {
    const int result = client_->Receive(buffer, len, 0);
    if (result > 0) {
      *received = result;
      return true;
    }
    // -1 on a channel that stays open: a socket time-out (or EINTR), so wait on within the deadline.
    if (result < 0 && client_->IsOpened() && !client_->DeadlinePassed()) continue;
    // Tested first, so a passed deadline is the reported reason whatever the last receive
    // returned.
    if (client_->DeadlinePassed()) {
      last_failure_ = "no reply within the deadline of " + std::to_string(query_deadline_.count()) + " ms";
      std::printf("KtcClient::QueryCommand, no reply within the deadline of %lld ms\n",
                  static_cast<long long>(query_deadline_.count()));
    } else {
      last_failure_ = result == 0 ? "the LiDAR closed the connection" : "the reply could not be read";
      std::printf("KtcClient::QueryCommand, receive failed: %d\n", result);
    }
    return false;
  }
}

// For commands whose reply must carry data: an empty payload counts as a failure here, though
// QueryCommand accepts it. The caller's vector is changed only on success.
int KtcClient::QueryNonEmpty(std::uint8_t command, std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> payload;
  if (QueryCommand({}, payload, command) != 0) return -1;
  if (payload.empty()) {
    last_failure_ = "an empty reply";
    return -1;
  }
  reply = std::move(payload);
  return 0;
}

int KtcClient::GetCorrectionInfo(std::vector<std::uint8_t>& reply) { return QueryNonEmpty(kKtcGetCorrection, reply); }

int KtcClient::ReadCorrectionFromLidar(std::vector<std::uint8_t>& reply) {
  const int result = GetCorrectionInfo(reply);
  std::printf(result == 0 ? "Read correction file from lidar success\n" : "Read correction file from lidar fail\n");
  return result;
}

int KtcClient::Query168(std::vector<std::uint8_t>& reply) { return QueryNonEmpty(kKtcQuery168, reply); }

int KtcClient::Query169(std::vector<std::uint8_t>& reply) { return QueryNonEmpty(kKtcQuery169, reply); }

// Only the result matters to these callers, so an empty reply is a success, unlike in
// QueryNonEmpty.
int KtcClient::QueryDiscardingReply(const std::vector<std::uint8_t>& payload, std::uint8_t command) {
  std::vector<std::uint8_t> reply;
  return QueryCommand(payload, reply, command);
}

void KtcClient::TcpFlushIn() {
  if (client_ == nullptr || !client_->IsOpened()) return;
  if (client_mode_ == kKtcClientTls) {
    std::printf("TcpFlushIn, not on a TLS channel\n");
    return;
  }
  std::uint8_t chunk[kFlushChunk];
  // MSG_DONTWAIT ends the loop once nothing is waiting. The limit is tested before each read, so
  // the total can pass it by less than one chunk.
  for (std::size_t flushed = 0; flushed < kMaxFlushBytes;) {
    const int len = client_->Receive(chunk, sizeof(chunk), MSG_DONTWAIT);
    if (len <= 0) break;
    std::printf("TcpFlushIn, len %d\n", len);
    for (int i = 0; i < len; ++i) std::printf("%02x ", chunk[i]);
    std::printf("\n");
    flushed += static_cast<std::size_t>(len);
  }
}

int KtcClient::SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms) {
  return client_ != nullptr ? client_->SetTimeouts(receive_ms, send_ms) : -1;
}

// Each call starts a new CRC, so results of partial buffers cannot be chained. With len 0 the
// start value 0xFFFFFFFF comes back.
std::uint32_t KtcClient::Crc32(const std::uint8_t* data, std::size_t len) const {
  KtcCrc32 crc;
  crc.process_bytes(data, len);
  return crc.checksum();
}

bool KtcClient::CheckReplyHeader(const std::uint8_t* data, std::size_t len, std::uint8_t command) const {
  // Checking stores the header in the parser, so a separate one is used and the header of the last
  // query stays intact. An unknown version yields no parser and thus false.
  KtcParser framing(parser_ != nullptr ? parser_->version() : 0);
  return framing.parser() != nullptr && framing.parser()->CheckReplyHeader(data, len, command);
}

}  // namespace korva::lidar

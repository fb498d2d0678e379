// The emulator's UDP and TCP streams and its stream-file and pcap writers, read back with plain sockets and
// libpcap: counts, interleaving, valid checksums, loopback-only destinations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/stream_options.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelv_lidar_sim/tcp_stream_server.h"
#include "zelv_lidar_sim/udp_stream_sender.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelv_sim {
namespace {

// A loopback UDP socket on a free port.
struct Receiver {
  // The zeroed address leaves the port at 0, so bind() picks a free one and getsockname() reads it
  // back. Since the socket is bound before the emulator starts, datagrams that arrive before the
  // first next() wait in its buffer.
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // 4 << 20 is 4 MiB, requested so that a burst can queue while the test is still waiting for
    // the sender. The system may grant less.
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Receiver() { close(fd); }
  // The next datagram, or an empty one after `wait_ms` of silence.
  std::vector<uint8_t> next(int wait_ms = 2000) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return {};
    // 65536 bytes exceed the largest UDP payload, so a datagram is never cut short here.
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    // A receive error also gives an empty vector, which the reading loops take as the end of the
    // stream.
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  int fd;
  uint16_t port;
};

// The TCP test uses these values as indexes into an array of four counters, so a new kind needs a
// larger array there.
enum class Kind { kData, kMessage, kStatus, kInvalid };

// Classifies a packet and validates it in one step. The size check comes first because even the
// magic may be read only when a whole common header is present. A packet without the status magic
// is checked as a data packet, and its type is looked at only once that check has passed.
Kind checked_kind(const std::vector<uint8_t>& packet) {
  if (packet.size() < sizeof(zelvar::ZelvCommonHeader)) return Kind::kInvalid;
  const auto* header = reinterpret_cast<const zelvar::ZelvCommonHeader*>(packet.data());
  if (header->magic == zelvar::kZelvStatusMagic) {
    return zelvar::ZelvDataPacketUtils::check_status_packet(
               reinterpret_cast<const zelvar::ZelvStatusPacket*>(packet.data()), packet.size())
               ? Kind::kStatus
               : Kind::kInvalid;
  }
  const auto* data = reinterpret_cast<const zelvar::ZelvDataPacket*>(packet.data());
  if (!zelvar::ZelvDataPacketUtils::check_data_packet(data, packet.size())) return Kind::kInvalid;
  return zelvar::zelv_is_message_type(data->type) ? Kind::kMessage : Kind::kData;
}

// The HTTP port is chosen by the system and the file service is off, so simulators in parallel
// tests do not compete for fixed ports.
std::unique_ptr<LidarSim> make_sim() {
  LidarSimOptions options;
  options.http_port = 0;
  options.service_enabled = false;
  return std::make_unique<LidarSim>(options);
}

TEST(StreamTrafficTest, UdpStreamSendsTheBoundedScanToTheStoredPorts) {
  Receiver data;
  Receiver other;
  auto sim = make_sim();
  UdpStreamOptions stream;
  stream.rate_pps = 5000;
  stream.count = 25;
  // The intervals count data packets: 25 of them give 25 / 5 = 5 messages and 25 / 10 = 2 status
  // packets, with the remainder dropped.
  stream.message_every = 5;
  stream.status_every = 10;
  auto sender = std::make_unique<UdpStreamSender>(stream);
  // add_module takes ownership of the sender, so the plain pointer is fetched before the move and
  // is valid only while the simulator keeps the module.
  UdpStreamSender* udp = sender.get();
  sim->add_module(std::move(sender));
  // Messages and status packets share one port here, so the second loop has to tell them apart by
  // content.
  sim->store().set("udp_ports_ip", std::to_string(data.port) + "," + std::to_string(other.port) + "," +
                                       std::to_string(other.port) + ",127.0.0.1");
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(udp->wait_done(10));
  EXPECT_EQ(udp->data_sent(), 25u);
  EXPECT_EQ(udp->messages_sent(), 5u);
  EXPECT_EQ(udp->status_sent(), 2u);
  int data_count = 0;
  uint64_t last_idx = 0;
  // The first call waits up to two seconds and later ones 200 ms. The sender is already done, so a
  // short silence means the queue is empty.
  for (std::vector<uint8_t> p = data.next(); !p.empty(); p = data.next(200)) {
    ASSERT_EQ(checked_kind(p), Kind::kData);
    const auto* packet = reinterpret_cast<const zelvar::ZelvDataPacket*>(p.data());
    // Equal indexes are allowed in a row; only a step backwards fails.
    EXPECT_GE(packet->idx, last_idx);
    last_idx = packet->idx;
    ++data_count;
  }
  int messages = 0;
  int statuses = 0;
  for (std::vector<uint8_t> p = other.next(); !p.empty(); p = other.next(200)) {
    const Kind kind = checked_kind(p);
    // Each comparison adds 0 or 1 to its counter.
    messages += kind == Kind::kMessage;
    statuses += kind == Kind::kStatus;
    EXPECT_NE(kind, Kind::kInvalid);
  }
  EXPECT_EQ(data_count, 25);
  EXPECT_EQ(messages, 5);
  EXPECT_EQ(statuses, 2);
  sim->stop();
}

TEST(StreamTrafficTest, UdpStreamWaitsForTheClientsPortsWhenAsked) {
  Receiver data;
  auto sim = make_sim();
  UdpStreamOptions stream;
  stream.rate_pps = 0;
  stream.count = 3;
  stream.message_every = 0;
  stream.status_every = 0;
  stream.after_port_set = true;
  auto sender = std::make_unique<UdpStreamSender>(stream);
  UdpStreamSender* udp = sender.get();
  sim->add_module(std::move(sender));
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  // No ports are stored yet, so the sender must still be waiting after 0.1 s and must have sent
  // nothing.
  EXPECT_FALSE(udp->wait_done(0.1));
  EXPECT_EQ(udp->data_sent(), 0u);
  // Writing the key to the store is what releases the sender; no HTTP request is needed for it.
  sim->store().set("udp_ports_ip", std::to_string(data.port) + "," + std::to_string(data.port) + "," +
                                       std::to_string(data.port) + ",127.0.0.1");
  ASSERT_TRUE(udp->wait_done(10));
  int count = 0;
  for (std::vector<uint8_t> p = data.next(); !p.empty(); p = data.next(200)) count += checked_kind(p) == Kind::kData;
  EXPECT_EQ(count, 3);
  sim->stop();
}

TEST(StreamTrafficTest, ProtocolOneStreamsCarryProtocolOnePackets) {
  Receiver data;
  auto sim = make_sim();
  UdpStreamOptions stream;
  // With automatic off the test triggers each packet itself, and since ports and destination are
  // in the options nothing has to be stored first.
  stream.automatic = false;
  // One port for all three kinds puts both packets in the same socket queue, so the first one read
  // is the data packet and the second the status packet.
  stream.data_port = stream.message_port = stream.status_port = data.port;
  stream.destination = "127.0.0.1";
  stream.scan.protocol_v1 = true;
  auto sender = std::make_unique<UdpStreamSender>(stream);
  UdpStreamSender* udp = sender.get();
  sim->add_module(std::move(sender));
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(udp->send_data());
  ASSERT_TRUE(udp->send_status());
  const std::vector<uint8_t> first = data.next();
  const std::vector<uint8_t> second = data.next();
  ASSERT_GE(first.size(), 54u);
  // Byte 2 of the packet holds the major version. The size check above is an ASSERT so that this
  // read stays inside the vector.
  EXPECT_EQ(first[2], 1) << "major version";
  EXPECT_EQ(second.size(), 598u);
  EXPECT_TRUE(zelvar::ZelvDataPacketUtils::check_checksum(
      reinterpret_cast<const zelvar::ZelvCommonHeader*>(second.data())));
  sim->stop();
}

TEST(StreamTrafficTest, OnlyLoopbackOrMulticastDestinations) {
  auto sim = make_sim();
  UdpStreamOptions stream;
  stream.destination = "10.1.2.3";
  sim->add_module(std::make_unique<UdpStreamSender>(stream));
  std::string error;
  // An address set in the options is refused by start() itself, with a reason in the error text.
  EXPECT_FALSE(sim->start(&error));
  EXPECT_NE(error.find("loopback or multicast"), std::string::npos) << error;

  // A stored address off the host is not sent to either.
  auto sim2 = make_sim();
  UdpStreamOptions manual;
  manual.automatic = false;
  auto sender = std::make_unique<UdpStreamSender>(manual);
  UdpStreamSender* udp = sender.get();
  sim2->add_module(std::move(sender));
  sim2->store().set("udp_ports_ip", "8010,8010,8010,192.168.10.6");
  ASSERT_TRUE(sim2->start(&error)) << error;
  // Here start() succeeds, because the address comes from the store. The refusal happens when
  // sending, and the counter must not move.
  EXPECT_FALSE(udp->send_data());
  EXPECT_EQ(udp->data_sent(), 0u);
  sim2->stop();
}

// Reads a whole TCP stream (until the emulator closes it) and cuts it into packets by their size fields.
std::vector<std::vector<uint8_t>> read_tcp_stream(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::vector<std::vector<uint8_t>> packets;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return packets;
  }
  write_all(fd, request.data(), request.size());
  std::vector<uint8_t> all;
  uint8_t buffer[65536];
  pollfd entry{fd, POLLIN, 0};
  // Each wait is limited to 5 s, so a server that goes quiet without closing ends the loop instead
  // of hanging the test.
  while (poll(&entry, 1, 5000) > 0) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    all.insert(all.end(), buffer, buffer + n);
  }
  close(fd);
  size_t at = 0;
  while (at + sizeof(zelvar::ZelvCommonHeader) <= all.size()) {
    uint32_t size = 0;
    // The size is a 4-byte field at offset 10 of the header. It is copied with memcpy because a
    // packet may start at any offset in the buffer, so the field need not be aligned.
    memcpy(&size, all.data() + at + 10, 4);
    // A size below the header length must stop the loop; with 0, the position would never advance.
    // A size beyond the remaining bytes means that the packet is incomplete.
    if (size < sizeof(zelvar::ZelvCommonHeader) || at + size > all.size()) break;
    packets.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
    at += size;
  }
  // Whatever could not be cut is kept as one last item, so a truncated packet shows up in the
  // counts as kInvalid. An HTTP text reply arrives this way too: its characters at offset 10 read
  // as a size far beyond the data.
  if (at != all.size()) packets.push_back(std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.end()));
  return packets;
}

TEST(StreamTrafficTest, TcpStreamAnswersStartWithTheScan) {
  auto sim = make_sim();
  TcpStreamOptions stream;
  stream.on_command_port = false;
  stream.rate_pps = 0;
  stream.count = 12;
  // Twelve data packets give 12 / 4 = 3 messages and 12 / 6 = 2 status packets.
  stream.message_every = 4;
  stream.status_every = 6;
  auto server = std::make_unique<TcpStreamServer>(stream);
  TcpStreamServer* tcp = server.get();
  sim->add_module(std::move(server));
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  const auto packets = read_tcp_stream(tcp->port(), "GET /start/ HTTP/1.0\r\n\r\n\n");
  int counts[4] = {0, 0, 0, 0};
  for (const auto& p : packets) ++counts[static_cast<int>(checked_kind(p))];
  EXPECT_EQ(counts[static_cast<int>(Kind::kData)], 12);
  EXPECT_EQ(counts[static_cast<int>(Kind::kMessage)], 3);
  EXPECT_EQ(counts[static_cast<int>(Kind::kStatus)], 2);
  EXPECT_EQ(counts[static_cast<int>(Kind::kInvalid)], 0);
  EXPECT_EQ(tcp->streams_completed(), 1u);

  const auto refused = read_tcp_stream(tcp->port(), "GET /other/ HTTP/1.0\r\n\r\n");
  // The refusal is text, so read_tcp_stream returns it whole as its single leftover item.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::string(refused[0].begin(), refused[0].begin() + 12), "HTTP/1.0 404");
  sim->stop();
}

// As on a LiDAR: the stream is asked for on the HTTP command port, without a request checksum.
TEST(StreamTrafficTest, TcpStreamOnTheCommandPort) {
  auto sim = make_sim();
  TcpStreamOptions stream;
  stream.rate_pps = 0;
  stream.count = 5;
  stream.message_every = 0;
  stream.status_every = 0;
  auto server = std::make_unique<TcpStreamServer>(stream);
  TcpStreamServer* tcp = server.get();
  sim->add_module(std::move(server));
  std::string error;
  ASSERT_TRUE(sim->start(&error)) << error;
  // on_command_port is left at its default, so the stream server reports the HTTP server's port
  // instead of one of its own.
  EXPECT_EQ(tcp->port(), sim->http_port());
  const auto packets = read_tcp_stream(sim->http_port(), "GET /start/ HTTP/1.0\r\n\r\n\n");
  ASSERT_EQ(packets.size(), 5u);
  for (const auto& p : packets) EXPECT_EQ(checked_kind(p), Kind::kData);
  // Other paths are still the command server's.
  const auto other = read_tcp_stream(sim->http_port(), "GET /other/ HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(other.empty());
  // The protocol version tells the two servers apart: the stream server's own refusal begins with
  // HTTP/1.0. The status code is left open.
  EXPECT_EQ(std::string(other[0].begin(), other[0].begin() + 9), "HTTP/1.1 ");
  sim->stop();
}

// A file that cannot be opened gives an empty vector, which then fails the comparison. Binary mode
// and istreambuf_iterator keep each byte, whitespace included.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string scratch_path(const std::string& name) {
  const char* base = getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. The process id keeps test processes that
  // run at the same time from sharing files.
  return std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zelv_stream_test_" +
         std::to_string(getpid()) + "_" + name;
}

TEST(StreamTrafficTest, WritersProduceAStreamFileAndAFragmentedCapture) {
  StreamOptions options;
  options.frames = 2;
  options.scan.sub_frames = 3;
  options.scan.blocks_per_packet = 40;  // about 1.4 KiB per data packet
  options.stream_file = scratch_path("scan.zv");
  options.pcap_file = scratch_path("scan.pcap");
  // Packets of about 1.4 KiB do not fit in 600 bytes, so the writer has to split them into IP
  // fragments.
  options.pcap_mtu = 600;
  options.pcap_ports = CapturePorts{7001, 7002, 7003};
  // Frame 2, counted from 1, is stored with only 50 of its bytes.
  options.pcap_cut = CaptureCut{2, 50};
  std::string error;
  ASSERT_TRUE(write_stream_files(options, &error)) << error;

  // A second scan built from the same options must yield the same bytes as the one inside the
  // writer, so the generator has to stay deterministic.
  SyntheticScan scan(options.scan);
  const std::vector<PacketBytes> expected = scan.recording(2);
  // Each of the two scan frames gives 3 data packets, one message and one status packet, 10
  // packets in all.
  ASSERT_EQ(expected.size(), 2u * (3 + 2));
  std::vector<uint8_t> concatenated;
  for (const auto& p : expected) concatenated.insert(concatenated.end(), p.begin(), p.end());
  EXPECT_EQ(file_bytes(options.stream_file), concatenated);

  char pcap_error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(options.pcap_file.c_str(), pcap_error);
  ASSERT_NE(pcap, nullptr) << pcap_error;
  EXPECT_EQ(pcap_datalink(pcap), DLT_EN10MB);
  struct pcap_pkthdr* header = nullptr;
  const u_char* frame = nullptr;
  size_t frames = 0;
  size_t fragments = 0;
  std::vector<uint16_t> first_ports;
  while (pcap_next_ex(pcap, &header, &frame) == 1) {
    ++frames;
    // The MTU covers the IP packet only; the 14 bytes of Ethernet header come on top.
    EXPECT_LE(header->caplen, 14u + 600u);
    if (frames == 2) {
      EXPECT_EQ(header->caplen, 50u) << "stored cut short";
      EXPECT_GT(header->len, 50u) << "its wire length kept";
    } else {
      EXPECT_EQ(header->caplen, header->len);
    }
    // Bytes 6 and 7 of the IP header, which follows 14 bytes of Ethernet, hold the fragment flags
    // and offset in big-endian order.
    const uint16_t flags_offset = static_cast<uint16_t>((frame[14 + 6] << 8) | frame[14 + 7]);
    // 0x3FFF covers the more-fragments bit 0x2000 and the 13-bit offset. The first fragment has
    // only the bit, the last only the offset, and an unfragmented packet neither; the
    // don't-fragment bit 0x4000 is left out.
    if ((flags_offset & 0x3FFF) != 0) ++fragments;
    // Offset 0 marks the fragment that carries the UDP header. Its destination port is at 14 + 20
    // + 2 = 36, which is present even in a frame cut to 50 bytes.
    if ((flags_offset & 0x1FFF) == 0) first_ports.push_back(static_cast<uint16_t>((frame[36] << 8) | frame[37]));
  }
  pcap_close(pcap);
  EXPECT_GT(fragments, 0u);
  // Fragmentation makes more frames than packets, so packets are counted by their first fragments
  // instead.
  EXPECT_GT(frames, expected.size());
  ASSERT_EQ(first_ports.size(), expected.size()) << "one first fragment per packet";
  EXPECT_EQ(first_ports[0], 7001);
  EXPECT_EQ(first_ports[3], 7002) << "the message after the frame";
  EXPECT_EQ(first_ports[4], 7003) << "then the status";
  remove(options.stream_file.c_str());
  remove(options.pcap_file.c_str());
}

// A frame damaged on purpose: its packet's last byte changed, or its record header claiming more than the snap
// length, which libpcap refuses to read.
TEST(StreamTrafficTest, CapturesWithADamagedFrame) {
  SyntheticScan scan(ScanOptions{});
  const std::vector<PacketBytes> packets = scan.recording(1);
  const std::string path = scratch_path("damaged.pcap");
  for (const CaptureDamage::Kind kind : {CaptureDamage::Kind::kChecksum, CaptureDamage::Kind::kRecordHeader}) {
    std::string error;
    ASSERT_TRUE(write_packets_pcap(path, packets, CapturePorts{}, "127.0.0.1", 0, &error, {}, CaptureDamage{3, kind}))
        << error;
    char pcap_error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), pcap_error);
    ASSERT_NE(pcap, nullptr) << pcap_error;
    struct pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    size_t n = 0;
    int ret = 0;
    while ((ret = pcap_next_ex(pcap, &header, &frame)) == 1) {
      ++n;
      const PacketBytes& packet = packets[n - 1];
      // Each packet fills exactly one frame here, behind 14 bytes of Ethernet, 20 of IPv4 and 8 of
      // UDP header. That is why frame n can be compared with packets[n - 1].
      ASSERT_EQ(header->caplen, packet.size() + 42);
      EXPECT_EQ(std::memcmp(frame + 42, packet.data(), packet.size() - 1), 0);
      // The last byte must match in each frame but the third. The comparison above leaves that
      // byte out so that it holds for the damaged frame too.
      EXPECT_EQ(frame[42 + packet.size() - 1] == packet.back(), n != 3) << n;
    }
    if (kind == CaptureDamage::Kind::kRecordHeader) {
      // The damaged record header stops libpcap at frame 3, so frames 1 and 2 are the only ones
      // delivered.
      EXPECT_EQ(ret, PCAP_ERROR) << "the file cannot be read past frame 2";
      EXPECT_EQ(n, 2u);
    } else {
      // PCAP_ERROR_BREAK is the normal end of a capture file: a changed payload byte does not
      // disturb libpcap, and all frames are read.
      EXPECT_EQ(ret, PCAP_ERROR_BREAK);
      EXPECT_EQ(n, packets.size());
    }
    pcap_close(pcap);
  }
  std::string error;
  // A frame number one past the last frame is an error, so a damage request that would hit nothing
  // does not pass silently.
  EXPECT_FALSE(write_packets_pcap(path, packets, CapturePorts{}, "127.0.0.1", 0, &error, {},
                                  CaptureDamage{packets.size() + 1, CaptureDamage::Kind::kChecksum}));
  remove(path.c_str());
}

TEST(StreamTrafficTest, DatagramFramesAreValidIpv4) {
  std::vector<Frame> frames;
  std::string error;
  const std::vector<uint8_t> payload(3000, 0x5A);
  UdpDatagramSpec spec;
  spec.mtu = 1500;
  spec.ip_id = 0x1234;
  ASSERT_TRUE(build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
  // The 3000 bytes and the 8-byte UDP header make 3008. At MTU 1500 a fragment carries 1500 - 20 =
  // 1480 of them, so the split is 1480 + 1480 + 48.
  ASSERT_EQ(frames.size(), 3u);
  size_t carried = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint8_t* ip = frames[i].data() + 14;
    // Adds the ten 16-bit words of the header, checksum field included, and folds the carries back
    // in. A correct IPv4 header gives 0xFFFF.
    uint32_t sum = 0;
    for (int b = 0; b < 20; b += 2) sum += static_cast<uint32_t>((ip[b] << 8) | ip[b + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << "header checksum of fragment " << i;
    EXPECT_EQ((ip[4] << 8) | ip[5], 0x1234);
    // 0x20 in byte 6 is the more-fragments bit, which must be set on each fragment but the last.
    const bool more = (ip[6] & 0x20) != 0;
    EXPECT_EQ(more, i + 1 < frames.size());
    // 34 is the Ethernet header of 14 bytes plus the IP header of 20; the rest is what the
    // fragment carries. The UDP header is therefore counted once in the total, in the first
    // fragment.
    carried += frames[i].size() - 34;
  }
  EXPECT_EQ(carried, payload.size() + 8);
  // The limit is 65535 - 20 - 8 = 65507 bytes, so this is one too many. The buffer holds only 3000
  // bytes, so the size has to be refused before the payload is read.
  EXPECT_FALSE(build_udp_frames(spec, payload.data(), 65508, &frames, &error)) << "above the IPv4 limit";
  spec.src_ip = "nowhere";
  EXPECT_FALSE(build_udp_frames(spec, payload.data(), 10, &frames, &error));
}

// What the emulator sends of every spherical type is what such a LiDAR sends: every packet converts through the
// library's tables, every point of it.
TEST(SyntheticScanTest, EverySphericalTypeConvertsWhole) {
  for (const uint32_t type : {1u, 5u, 7u, 9u}) {
    for (const uint32_t return_mode : {1u, 2u}) {
      ScanOptions options;
      options.type = type;
      options.return_mode = return_mode;
      options.sub_frames = 12;
      options.blocks_per_packet = 30;
      SyntheticScan scan(options);
      // Three times 12 sub-frames gives 36 packets, so n runs over the boundary between scan
      // frames twice.
      for (uint64_t n = 0; n < 3 * options.sub_frames; ++n) {
        const PacketBytes packet = scan.data_packet(n);
        const auto* data = reinterpret_cast<const zelvar::ZelvDataPacket*>(packet.data());
        // Asked before converting, so that a failure shows the library's reason and not merely a
        // null result.
        ASSERT_EQ(zelvar::ZelvDataPacketUtils::conversion_refusal(data), zelvar::ZelvConversionRefusal::kNone)
            << "type " << type << ", packet " << n;
        zelvar::ZelvDataPacket* converted = zelvar::ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(data);
        ASSERT_NE(converted, nullptr) << "type " << type << ", packet " << n;
        // The converted packet must hold as many items as the source has points, so no point was
        // dropped on the way.
        EXPECT_EQ(converted->item_number, zelvar::ZelvDataPacketUtils::get_points_count(data));
        // The converter returns memory from malloc that belongs to the caller, so it is released
        // with free and not delete.
        std::free(converted);
      }
    }
  }
}

}  // namespace
}  // namespace zelv_sim

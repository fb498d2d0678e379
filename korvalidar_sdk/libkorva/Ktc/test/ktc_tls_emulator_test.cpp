// KtcClient over TLS against korva_lidar_sim's KTC server in its own process, with certificates made for the
// test: who is trusted, who is refused, mutual TLS, old protocol versions, resets and deadlines.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"
#include "korva/lidar/tcp_ssl_client.h"
#include "emulator_fixture.h"
#include "korva_ktc_testing/test_pki.h"

namespace korva::lidar {
namespace {

using namespace emulator_test;
using korva_ktc_testing::TestPki;

// Each test gets a fresh set of certificates in its scratch directory. Start launches an emulator
// that presents one of them, and Query runs a whole client lifetime against it and hands back the
// result code, the payload and everything printed, so a test can check both ends of one
// connection.
class KtcTlsEmulatorTest : public EmulatorFixture {
 protected:
  void SetUp() override {
    EmulatorFixture::SetUp();
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with paths
    // that were not filled in.
    ASSERT_TRUE(korva_ktc_testing::WriteTestPki(scratch_.path(), &pki_, &error)) << error;
  }

  // A TLS emulator serving `cert` and `key`, answering with `scenarios`, plus `extra` options.
  std::unique_ptr<KtcEmulator> Start(const std::string& cert, const std::string& key,
                                     const std::vector<std::string>& extra = {},
                                     const std::vector<std::string>& scenarios = {"good"}) {
    std::vector<std::string> args = {"--tls", "--cert", cert, "--key", key};
    // The extras follow the TLS options: the mutual TLS test ends up with --tls --cert C --key K
    // --require-client-cert --ca A.
    args.insert(args.end(), extra.begin(), extra.end());
    return StartEmulator(scenarios, args);
  }

  struct Result {
    int result = 0;
    Bytes reply;
    std::string output;
  };

  // One correction query over TLS, building the client as the library does (paths may be null).
  static Result Query(std::uint16_t port, const char* cert, const char* key, const char* ca,
                      milliseconds deadline = kShortDeadline) {
    Result result;
    testing::internal::CaptureStdout();
    {
      // The constructor already connects and does the handshake; the query then uses that
      // connection, or tries to open one again if this failed. The inner block destroys the client
      // before the capture ends, so whatever it prints while closing is in the output too.
      KtcClient client("127.0.0.1", port, false, kKtcClientTls, 1, cert, key, ca, deadline);
      result.result = client.GetCorrectionInfo(result.reply);
    }
    result.output = testing::internal::GetCapturedStdout();
    return result;
  }

  // Holds paths, not key material. It lives as long as the test, so the c_str() pointers handed to
  // Query stay valid throughout.
  TestPki pki_;
};

TEST_F(KtcTlsEmulatorTest, TrustedServerIsAccepted) {
  auto emulator = Start(pki_.server_cert, pki_.server_key);
  ASSERT_NE(emulator->port(), 0);
  // No client certificate or key: this server does not ask for one, so the ca alone is enough.
  const Result result = Query(emulator->port(), nullptr, nullptr, pki_.ca.c_str());
  EXPECT_EQ(result.result, 0) << result.output;
  EXPECT_EQ(result.reply, CorrectionPayload());
  EXPECT_NE(result.output.find("ca path: " + pki_.ca), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("TcpSslClient::Open() success!"), std::string::npos);
  // The text stops after "TLSv1." so that both TLS 1.2 and TLS 1.3 match, whichever the two ends
  // agree on.
  EXPECT_TRUE(emulator->WaitForLine("connection 1: TLS handshake done (TLSv1.")) << emulator->Output();
}

// The paths are the client's own copies: a reconnect after a failed query uses them when the caller's strings
// (the settings' borrowed C strings) are gone.
TEST_F(KtcTlsEmulatorTest, ReconnectUsesTheCopiedPaths) {
  // One scenario per connection: the first is answered with return code 1, which fails the query
  // and closes the channel, so the second query has to connect again to get the good reply.
  auto emulator = Start(pki_.server_cert, pki_.server_key, {}, {"rc1", "good"});
  ASSERT_NE(emulator->port(), 0);
  auto ca = std::make_unique<std::string>(pki_.ca);
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", emulator->port(), false, kKtcClientTls, 1, nullptr, nullptr, ca->c_str(),
                   kShortDeadline);
  // Overwriting with the same length reuses the string's buffer, so a client that had kept the
  // bare pointer would see a path of x's. Freeing alone could leave the old bytes readable and let
  // the test pass by luck.
  ca->assign(ca->size(), 'x');
  ca.reset();
  Bytes reply;
  const int first = client.GetCorrectionInfo(reply);  // refused; the query closes the connection
  const int second = client.GetCorrectionInfo(reply);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, -1) << output;
  EXPECT_EQ(second, 0) << output;
  EXPECT_EQ(reply, CorrectionPayload());
  // A second connection proves that the payload came after a new handshake, which needs the ca
  // path again, and not over the first connection.
  EXPECT_TRUE(emulator->WaitForLine("connection 2: TLS handshake done")) << emulator->Output();
}

struct RefusalCase {
  const char* name;
  const char* server;  // "foreign" (signed by the other CA), "wrong_ip" (127.0.0.2) or "trusted"
  bool with_ca;
  const char* line;            // the client prints it
  const char* emulator_line;   // null: the client never reached the emulator
};
// Without this, GoogleTest would print the parameter as raw bytes in its failure messages.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class KtcTlsRefusalTest : public KtcTlsEmulatorTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(KtcTlsRefusalTest, QueryFails) {
  const RefusalCase& c = GetParam();
  const std::string server = c.server;
  // Any name other than the first two selects the trusted pair.
  auto emulator = server == "foreign"    ? Start(pki_.foreign_server_cert, pki_.foreign_server_key)
                  : server == "wrong_ip" ? Start(pki_.wrong_ip_server_cert, pki_.wrong_ip_server_key)
                                         : Start(pki_.server_cert, pki_.server_key);
  ASSERT_NE(emulator->port(), 0);
  const Result result = Query(emulator->port(), nullptr, nullptr, c.with_ca ? pki_.ca.c_str() : nullptr);
  EXPECT_EQ(result.result, -1);
  EXPECT_TRUE(result.reply.empty());
  EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
  // The refusal has to come while opening, before a request could be sent, and not from a later
  // read.
  EXPECT_EQ(result.output.find("TcpSslClient::Open() success!"), std::string::npos) << result.output;
  if (c.emulator_line != nullptr) {
    EXPECT_TRUE(emulator->WaitForLine(c.emulator_line)) << emulator->Output();
  } else {
    // Stop returns the emulator's output with its closing count; 0 shows that the client gave up
    // before it connected.
    EXPECT_NE(emulator->Stop().find("served 0 connections"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, KtcTlsRefusalTest,
    testing::Values(
        RefusalCase{"untrusted_ca", "foreign", true, "verify result: unable to get local issuer certificate",
                    "connection 1: TLS handshake failed"},
        RefusalCase{"ip_mismatch", "wrong_ip", true, "verify result: IP address mismatch",
                    "connection 1: TLS handshake failed"},
        RefusalCase{"missing_ca", "trusted", false, "InitSslClient:", nullptr}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(KtcTlsEmulatorTest, MissingCaFailsOpen) {
  TcpSslClient client;
  testing::internal::CaptureStdout();
  // Nothing has to listen on this port, since Open fails before it connects. A client certificate
  // and key do not make up for the absent ca.
  EXPECT_FALSE(client.Open("127.0.0.1", 9, false, pki_.client_cert.c_str(), pki_.client_key.c_str(), nullptr));
  EXPECT_FALSE(client.Open("127.0.0.1", 9, false, nullptr, nullptr, ""));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find(", load ca failed,please check ca file path\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Open:"), std::string::npos);
  EXPECT_NE(output.find(", create SSL_CTX failed\n"), std::string::npos);
  EXPECT_EQ(output.find("ip:127.0.0.1"), std::string::npos) << output;  // no connect was tried
}

TEST_F(KtcTlsEmulatorTest, MutualTls) {
  auto emulator = Start(pki_.server_cert, pki_.server_key, {"--require-client-cert", "--ca", pki_.ca});
  ASSERT_NE(emulator->port(), 0);
  const Result with_cert =
      Query(emulator->port(), pki_.client_cert.c_str(), pki_.client_key.c_str(), pki_.ca.c_str());
  EXPECT_EQ(with_cert.result, 0) << with_cert.output;
  EXPECT_EQ(with_cert.reply, CorrectionPayload());
  EXPECT_NE(with_cert.output.find("cert path: " + pki_.client_cert + ",\nprivate_key path: " + pki_.client_key),
            std::string::npos)
      << with_cert.output;
  EXPECT_EQ(with_cert.output.find("PRIVATE KEY"), std::string::npos);  // a path, never what the key holds
  EXPECT_TRUE(emulator->WaitForLine("connection 1: sent")) << emulator->Output();

  const Result without_cert = Query(emulator->port(), nullptr, nullptr, pki_.ca.c_str());
  // In TLS 1.3 the client can finish its handshake before the server has judged the client
  // certificate, so the refusal may surface only in the query. That is why the test looks at the
  // query's result and the emulator's line, and not at whether Open succeeded.
  EXPECT_EQ(without_cert.result, -1) << without_cert.output;
  EXPECT_TRUE(without_cert.reply.empty());
  EXPECT_TRUE(emulator->WaitForLine("connection 2: TLS handshake failed")) << emulator->Output();
}

// Whether this OpenSSL can still speak TLS 1.1 at all (both ends in memory, lowest security level).
bool LocalOpenSslServesTls11(const TestPki& pki) {
  // Pins a context to exactly TLS 1.1 by setting the same minimum and maximum. OpenSSL 3 permits
  // that version only at security level 0, hence the level here and in the cipher string. True
  // only if all three settings were accepted.
  const auto limit = [](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1;
  };
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  bool done = false;
  // The certificate is loaded before the key, because OpenSSL then checks that the key belongs to
  // it. The client context gets no ca: by default a client context does not enforce verification,
  // and only the protocol version matters here.
  if (server_ctx != nullptr && client_ctx != nullptr && limit(server_ctx) && limit(client_ctx) &&
      SSL_CTX_use_certificate_file(server_ctx, pki.server_cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_use_PrivateKey_file(server_ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) == 1) {
    SSL* server = SSL_new(server_ctx);
    SSL* client = SSL_new(client_ctx);
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    // A BIO pair joins the two ends in memory: what one writes, the other reads. Size 0 selects
    // the default buffer size.
    if (server != nullptr && client != nullptr && BIO_new_bio_pair(&client_end, 0, &server_end, 0) == 1) {
      // The same BIO serves for reading and writing, and the SSL object takes ownership of it, so
      // SSL_free releases it and nothing else may.
      SSL_set_bio(client, client_end, client_end);
      SSL_set_bio(server, server_end, server_end);
      SSL_set_connect_state(client);
      SSL_set_accept_state(server);
      // Neither end blocks: each call goes as far as the bytes at hand allow, then returns -1. In
      // a full TLS 1.1 handshake the server finishes in the second round and the client in the
      // third, where the server's repeated call just returns 1 again. The limit of 20 ends the
      // loop if the handshake fails.
      for (int round = 0; round < 20 && !done; ++round) {
        const int client_done = SSL_do_handshake(client);
        const int server_done = SSL_do_handshake(server);
        done = client_done == 1 && server_done == 1;
      }
      done = done && SSL_version(client) == TLS1_1_VERSION;
    }
    // The free calls accept null, so this cleanup serves every way out of the steps above.
    SSL_free(client);
    SSL_free(server);
  }
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  return done;
}

TEST_F(KtcTlsEmulatorTest, Tls11OnlyServerIsRefused) {
  // If the library cannot speak TLS 1.1, the handshake could fail whatever the client allows, and
  // the test would pass without showing that the client refuses the version.
  if (!LocalOpenSslServesTls11(pki_)) GTEST_SKIP() << "this OpenSSL no longer serves TLS 1.1";
  auto emulator = Start(pki_.server_cert, pki_.server_key, {"--tls-1.1-only"});
  ASSERT_NE(emulator->port(), 0);
  const Result result = Query(emulator->port(), nullptr, nullptr, pki_.ca.c_str());
  EXPECT_EQ(result.result, -1);
  EXPECT_NE(result.output.find(", connect ssl failed"), std::string::npos) << result.output;
  EXPECT_TRUE(emulator->WaitForLine("connection 1: TLS handshake failed")) << emulator->Output();
}

// A TLS write to a peer that has reset the connection fails without a SIGPIPE ending this process.
TEST_F(KtcTlsEmulatorTest, WriteOnAResetConnection) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  // If the signal were ignored in this process, a SIGPIPE raised by the write would go unnoticed
  // and the test would prove nothing.
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  auto emulator = Start(pki_.server_cert, pki_.server_key, {"--gate"}, {"reset"});
  ASSERT_NE(emulator->port(), 0);
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", emulator->port(), false, kKtcClientTls, 1, nullptr, nullptr, pki_.ca.c_str(),
                   kShortDeadline);
  emulator->WriteLine("reset");  // the handshake is done: now the emulator may reset
  // The query must not start before the reset has happened, or its write could still succeed.
  const bool reset = emulator->WaitForLine("connection 1: reset");
  Bytes reply;
  const int result = client.GetCorrectionInfo(reply);
  const std::string output = testing::internal::GetCapturedStdout();
  // Asserted only now: a fatal failure returns at once, and before this point it would have left
  // stdout captured.
  ASSERT_TRUE(reset) << emulator->Output();
  EXPECT_EQ(result, -1) << output;
  EXPECT_NE(output.find("Send errno " + std::to_string(EPIPE)), std::string::npos) << output;
}

// A TLS peer that never answers holds the query until its deadline, not longer.
TEST_F(KtcTlsEmulatorTest, SilentServerFailsAtTheDeadline) {
  auto emulator = Start(pki_.server_cert, pki_.server_key, {}, {"silent"});
  ASSERT_NE(emulator->port(), 0);
  const auto start = Clock::now();
  const Result result = Query(emulator->port(), nullptr, nullptr, pki_.ca.c_str());
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.result, -1);
  EXPECT_NE(result.output.find("no reply within the deadline of 1000 ms"), std::string::npos) << result.output;
  EXPECT_GE(took, kShortDeadline);
  // The clock also covers the constructor, whose connect and handshake run outside the query's
  // deadline, so the connect time-out is added: 1000 ms plus 2000 ms plus the margin.
  EXPECT_LT(took, kShortDeadline + milliseconds(kConnectTimeoutMs) + kSafetyMargin);
}

}  // namespace
}  // namespace korva::lidar

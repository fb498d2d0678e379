/*
 * Builds two small certificate hierarchies in memory with OpenSSL and writes them out as PEM
 * files. Each CA is issued first, because a leaf is signed with its CA's key and takes its issuer
 * name and key identifier from that CA's certificate. Writing starts only once every certificate
 * exists, and the resulting paths are handed back through the caller's struct. Failures travel up
 * as false, and the top-level function turns them into a message naming the stage that failed.
 */
#include "korva_ktc_testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace korva_ktc_testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Owns both halves of an identity, so a CA can sign later leaves for as long as this object lives.
struct Issued {
  Key key;
  Cert cert;
};

// `value` uses OpenSSL's configuration syntax, for example "critical,CA:TRUE". The context
// supplies what some values are computed from: "hash" digests the public key of `cert`, "keyid"
// reads the subject key identifier of `issuer`.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for a new key, signed by `issuer` (self-signed when null) with the given extensions.
bool Issue(const char* common_name, const Issued* issuer, long serial,
           const std::vector<std::pair<int, const char*>>& extensions, Issued* out) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return false;
  X509* self = cert.get();
  X509* signer = issuer != nullptr ? issuer->cert.get() : self;
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : key.get();
  X509_NAME* subject = X509_get_subject_name(self);
  const auto* name = reinterpret_cast<const unsigned char*>(common_name);
  // Version 2 encodes X.509 v3, which extensions require. The subject's CN must be set before the
  // issuer name is copied: for a self-signed certificate both come from the same object.
  if (X509_set_version(self, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(self), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(self), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(self), 24 * 3600) == nullptr || X509_set_pubkey(self, key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(self, X509_get_subject_name(signer)) != 1) {
    return false;
  }
  // Runs after the public key is set, since "hash" needs it, and before signing, since the
  // signature covers the extensions.
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(self, signer, nid, value)) return false;
  }
  // X509_sign returns the signature's length, so 0 means failure.
  if (X509_sign(self, signing_key, EVP_sha256()) == 0) return false;
  out->key = std::move(key);
  out->cert = std::move(cert);
  return true;
}

bool IssueCa(const char* common_name, long serial, Issued* out) {
  return Issue(common_name, nullptr, serial,
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}},
               out);
}

bool IssueLeaf(const char* common_name, const Issued& ca, long serial, const char* san, const char* usage,
               Issued* out) {
  std::vector<std::pair<int, const char*>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                         {NID_key_usage, "critical,digitalSignature"},
                                                         {NID_ext_key_usage, usage},
                                                         {NID_authority_key_identifier, "keyid"}};
  // The client certificate passes null and gets no alternative name.
  if (san != nullptr) extensions.push_back({NID_subject_alt_name, san});
  return Issue(common_name, &ca, serial, extensions, out);
}

// Writes `cert` when it is given, otherwise `key`, unencrypted because no cipher is passed.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = cert != nullptr ? PEM_write_X509(file, cert) == 1
                                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing comes first in the expression so the file is closed even after a failed write; a
  // failed final flush also counts as failure.
  return std::fclose(file) == 0 && written;
}

// With `dir` "/tmp/t" and `name` "server" the files are /tmp/t/server.pem and /tmp/t/server.key. A
// null `key_path` leaves the private key unwritten, as for both CAs.
bool WritePair(const std::string& dir, const std::string& name, const Issued& issued, std::string* cert_path,
               std::string* key_path) {
  *cert_path = dir + "/" + name + ".pem";
  if (!WritePem(*cert_path, issued.cert.get(), nullptr)) return false;
  if (key_path == nullptr) return true;
  *key_path = dir + "/" + name + ".key";
  return WritePem(*key_path, nullptr, issued.key.get());
}

}  // namespace

bool WriteTestPki(const std::string& dir, TestPki* pki, std::string* error) {
  Issued ca, other_ca, server, foreign, wrong_ip, client;
  if (!IssueCa("korva test ca", 1, &ca) || !IssueCa("korva other test ca", 2, &other_ca) ||
      !IssueLeaf("korva test lidar", ca, 3, "IP:127.0.0.1", "serverAuth", &server) ||
      !IssueLeaf("korva foreign lidar", other_ca, 4, "IP:127.0.0.1", "serverAuth", &foreign) ||
      !IssueLeaf("korva lidar elsewhere", ca, 5, "IP:127.0.0.2", "serverAuth", &wrong_ip) ||
      !IssueLeaf("korva test host", ca, 6, nullptr, "clientAuth", &client)) {
    *error = "making the test certificates failed";
    return false;
  }
  // Stops at the first failure, leaving files already written in place and `*pki` partly filled.
  if (!WritePair(dir, "ca", ca, &pki->ca, nullptr) || !WritePair(dir, "other_ca", other_ca, &pki->other_ca, nullptr) ||
      !WritePair(dir, "server", server, &pki->server_cert, &pki->server_key) ||
      !WritePair(dir, "foreign_server", foreign, &pki->foreign_server_cert, &pki->foreign_server_key) ||
      !WritePair(dir, "wrong_ip_server", wrong_ip, &pki->wrong_ip_server_cert, &pki->wrong_ip_server_key) ||
      !WritePair(dir, "client", client, &pki->client_cert, &pki->client_key)) {
    *error = "writing the test certificates into " + dir + " failed";
    return false;
  }
  return true;
}

}  // namespace korva_ktc_testing

// MD5 digests (RFC 1321) for the file transfers, computed by OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace zelvar {

constexpr size_t kMd5DigestSize = 16;
// A digest as it is rendered and sent: 32 lower-case hexadecimal digits and a NUL.
constexpr size_t kMd5TextSize = 2 * kMd5DigestSize + 1;

// One running digest: update any number of times, then finish once.
// Thread contract: one object is used by one thread at a time.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // False when libcrypto could not set up the digest (for example MD5 disabled by policy); every later call
  // then fails too.
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool update(const void* data, size_t length);
  // Writes the 16-byte digest; false on failure or when already finished.
  [[nodiscard]] bool finish(uint8_t digest[kMd5DigestSize]);
  // finish() rendered as text (kMd5TextSize bytes, NUL-terminated).
  [[nodiscard]] bool finish_text(char text[kMd5TextSize]);

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

// 32 lower-case hexadecimal digits, two per byte in byte order, and a NUL.
void md5_to_text(const uint8_t digest[kMd5DigestSize], char text[kMd5TextSize]);

// Digest text of one buffer; false when libcrypto fails.
[[nodiscard]] bool md5_text(const void* data, size_t length, char text[kMd5TextSize]);

}  // namespace zelvar

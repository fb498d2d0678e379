/*
 * Computes MD5 digests through OpenSSL's EVP interface and can write them as 32 lowercase hex
 * digits. ok_ carries a failure forward, so a caller may chain calls and test just the last
 * result.
 */
#include "zelv_utils/md5.h"

#include <openssl/evp.h>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("md5");

namespace zelvar {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
  if (!ok_) ZLOG_ERROR("cannot set up md5 digest");
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

bool Md5::update(const void* data, size_t length) {
  if (!ok_) return false;
  // An empty piece succeeds without touching the context, so data may be null when length is 0.
  if (length == 0) return true;
  ok_ = EVP_DigestUpdate(ctx_, data, length) == 1;
  return ok_;
}

bool Md5::finish(uint8_t digest[kMd5DigestSize]) {
  if (!ok_) return false;
  unsigned int size = 0;
  const bool done = EVP_DigestFinal_ex(ctx_, digest, &size) == 1 && size == kMd5DigestSize;
  ok_ = false;  // a finished context takes no more data
  return done;
}

bool Md5::finish_text(char text[kMd5TextSize]) {
  uint8_t digest[kMd5DigestSize];
  // On failure text is left untouched.
  if (!finish(digest)) return false;
  md5_to_text(digest, text);
  return true;
}

void md5_to_text(const uint8_t digest[kMd5DigestSize], char text[kMd5TextSize]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kMd5DigestSize; ++i) {
    // High half first: byte 0xA7 becomes 'a' and then '7'.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  text[kMd5TextSize - 1] = '\0';
}

bool md5_text(const void* data, size_t length, char text[kMd5TextSize]) {
  Md5 md5;
  return md5.update(data, length) && md5.finish_text(text);
}

}  // namespace zelvar

/*
 * Hashes data with libcrypto into raw digest bytes, which sha256Hex and sha512Integrity then write
 * as text.
 */
#include "core/net/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "core/net/base64.h"
#include "core/policy/ascii_text.h"

namespace zarnel {

namespace {

std::string digestBytes(std::string_view data, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The one-shot call fails only when libcrypto cannot allocate its context.
  if (EVP_Digest(data.data(), data.size(), digest, &size, kind, nullptr) != 1) {
    throw std::bad_alloc();
  }
  // The digest may hold zero bytes, so the size EVP_Digest reported sets the length.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  std::string digest = digestBytes(data, EVP_sha256());
  return lowercaseHex({reinterpret_cast<const unsigned char*>(digest.data()), digest.size()});
}

std::string sha512Integrity(std::string_view data) {
  return "sha512-" + encodeBase64(digestBytes(data, EVP_sha512()));
}

bool isSHA256Hex(std::string_view text) {
  // 32 digest bytes make 64 digits; upper-case A to F is refused, so each digest has just one
  // accepted spelling.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return isASCIIDigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zarnel

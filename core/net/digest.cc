#include "core/net/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "core/policy/ascii_text.h"

namespace zarnel {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The one-shot call fails only when libcrypto cannot allocate its context.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return lowercaseHex({digest, size});
}

bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return isASCIIDigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zarnel

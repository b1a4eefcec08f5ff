#include "core/net/signature_verifier.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/net/base64.h"
#include "core/platform/error.h"
#include "core/platform/program_output.h"
#include "core/platform/safe_files.h"
#include "core/platform/temporary_directory.h"
#include "core/platform/unique_fd.h"
#include "core/policy/ascii_text.h"

namespace zarnel {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP ";

void writeFile(const std::string& path, std::string_view bytes) {
  writeAll(createFreshFile(path).get(), bytes);
}

// A private folder removed with its contents at the end of the scope.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& parent) {
    std::string pattern = parent + "/zarnel-gpgv-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw errnoError("无法创建签名校验所需的临时文件夹", errno);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::optional<std::string> dearmor(std::string_view text) {
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::string(text);
  // Skip the armour line and the header lines up to the first empty line.
  size_t body = text.find("\n\n", begin);
  size_t bodyCRLF = text.find("\r\n\r\n", begin);
  if (body == std::string_view::npos && bodyCRLF == std::string_view::npos) return std::nullopt;
  body = std::min(body == std::string_view::npos ? text.size() : body + 2,
                  bodyCRLF == std::string_view::npos ? text.size() : bodyCRLF + 4);
  size_t end = text.find("-----END PGP ", body);
  if (end == std::string_view::npos) return std::nullopt;

  std::string encoded;
  for (size_t i = body; i < end;) {
    size_t eol = std::min(text.find('\n', i), end);
    std::string_view line = text.substr(i, eol - i);
    i = eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The checksum line "=XXXX" ends the data.
    if (line.starts_with('=')) break;
    encoded.append(line);
  }
  std::optional<std::string> out = decodeBase64(encoded);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

GpgvVerifier::GpgvVerifier(std::string key, std::string fingerprint, std::string gpgv,
                           std::string temporaryDirectory)
    : keyring_(dearmor(key).value_or("")),
      fingerprint_(std::move(fingerprint)),
      gpgv_(std::move(gpgv)),
      temporaryDirectory_(temporaryDirectory.empty() ? systemTemporaryDirectory()
                                                     : std::move(temporaryDirectory)) {}

bool GpgvVerifier::verify(std::string_view data, std::string_view signature) {
  if (keyring_.empty() || fingerprint_.size() != 40) return false;
  ScratchFolder scratch(temporaryDirectory_);
  const std::string keyring = scratch.path() + "/trusted.gpg";
  const std::string dataFile = scratch.path() + "/data";
  const std::string signatureFile = scratch.path() + "/data.sig";
  writeFile(keyring, keyring_);
  writeFile(dataFile, data);
  writeFile(signatureFile, signature);

  ProgramOutput result =
      runProgram(gpgv_,
                 {"--homedir", scratch.path(), "--status-fd", "1", "--keyring", keyring,
                  signatureFile, dataFile},
                 65536, std::chrono::seconds(60));
  if (result.timedOut || result.status != 0) return false;

  // "[GNUPG:] VALIDSIG <signing key> <date> <time> <expiry> <version>
  // <reserved> <algorithm> <hash> <class> <primary key>"
  bool valid = false;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    std::string_view line(result.output.data() + start, end - start);
    start = end + 1;
    if (!line.starts_with("[GNUPG:] VALIDSIG ")) continue;
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      size_t space = line.find(' ', i);
      if (space == std::string_view::npos) space = line.size();
      if (space > i) fields.push_back(line.substr(i, space - i));
      i = space + 1;
    }
    if (fields.size() >= 12 && equalsIgnoringASCIICase(fields.back(), fingerprint_)) valid = true;
    else return false;
  }
  return valid;
}

}  // namespace zarnel

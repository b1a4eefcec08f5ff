#ifndef ZARNEL_TESTS_SUPPORT_RELEASE_SERVER_H_
#define ZARNEL_TESTS_SUPPORT_RELEASE_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/subprocess.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {

// An OpenPGP signing key made for the tests with gpg, in a folder of its own
// (its gpg-agent is stopped again on destruction).
class TestSigningKey {
 public:
  explicit TestSigningKey(const std::string& name);
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& publicKey() const { return publicKey_; }  // binary
  const std::string& fingerprint() const { return fingerprint_; }
  // A binary detached signature over data.
  std::string sign(const std::string& data) const;

 private:
  TemporaryFolder home_;
  std::string publicKey_;
  std::string fingerprint_;
};

// A yt-dlp zip application as yt-dlp's releases ship one, made from
// Debian's own yt_dlp package, that reports version. Built once per version
// and process; returns its bytes.
const std::string& zipappYtDlp(const std::string& version);

// A local HTTPS server standing in for yt-dlp's release host: a throw-away
// certificate authority (caFile) signs its certificate for 127.0.0.1, and it
// serves the release document at releaseURL() with the files a published
// release names. Runs tests/support/release_server.py in a child process,
// ended on destruction.
class ReleaseServer {
 public:
  struct Release {
    std::string version;
    std::string ytDlp;                      // the "yt-dlp" asset
    std::optional<std::string> listedHash = std::nullopt;  // SHA2-256SUMS's entry; default: the real one
    const TestSigningKey* signer = nullptr;  // default: key()
    bool signature = true;                   // publish SHA2-256SUMS.sig at all
  };

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  const std::string& caFile() const { return caFile_; }
  std::string releaseURL() const;
  // The key whose signatures the keeper is told to trust.
  const TestSigningKey& key() const;
  // A key that signs well but is not trusted.
  const TestSigningKey& strangerKey() const;

  // Makes release the latest one.
  void publish(const Release& release);
  // Serves bytes at path ("/npm/deno.tgz") and returns its https address.
  std::string serve(const std::string& path, const std::string& bytes);
  // Answers path ("/download/<version>/yt-dlp", …) by "stall" (saying
  // nothing), "truncate" (half the body, then close), "drip" (a byte every
  // 200 ms for 30 s, then close), or a status number.
  void misbehave(const std::string& path, const std::string& behaviour);
  // Answers every path plainly again.
  void behave();
  // The path of every request so far, in order.
  std::vector<std::string> requests() const;
  // The paths of the files a release names.
  static std::string assetPath(const std::string& version, const std::string& name);
  // Ends the server: later connections are refused.
  void stop();

 private:
  TemporaryFolder folder_;
  std::string root_;
  std::string caFile_;
  std::string behaviour_ = "{}";
  std::shared_ptr<Subprocess> process_;
  uint16_t port_ = 0;
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_RELEASE_SERVER_H_

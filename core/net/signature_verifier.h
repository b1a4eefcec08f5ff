#ifndef ZARNEL_CORE_NET_SIGNATURE_VERIFIER_H_
#define ZARNEL_CORE_NET_SIGNATURE_VERIFIER_H_

#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// Checks detached OpenPGP signatures against one trusted key. Tests
// substitute their own.
//
// Thread-safety: implementations may be called from any thread.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // True when signature is a good detached signature over data made by the
  // trusted key. Throws EngineError when the check itself cannot run.
  virtual bool verify(std::string_view data, std::string_view signature) = 0;
};

// SignatureVerifier over Debian's gpgv, run as a child process (no shell)
// with a keyring that holds the trusted key alone and an empty home folder.
// A signature counts only when gpgv exits 0 and reports a valid signature
// whose primary key has exactly the pinned fingerprint.
class GpgvVerifier final : public SignatureVerifier {
 public:
  // key: the trusted public key, ASCII-armoured or binary. fingerprint: the
  // primary key's 40 hex digits, in any case. temporaryDirectory: where the
  // files for one check live while it runs; empty means $TMPDIR, else /tmp.
  GpgvVerifier(std::string key, std::string fingerprint, std::string gpgv = "/usr/bin/gpgv",
               std::string temporaryDirectory = "");

  bool verify(std::string_view data, std::string_view signature) override;

 private:
  // Constant after construction.
  const std::string keyring_;  // binary, empty when the key could not be read
  const std::string fingerprint_;  // hex digits in either case
  const std::string gpgv_;
  const std::string temporaryDirectory_;
};

// The binary form of an ASCII-armoured OpenPGP block; data that is not
// armoured is returned unchanged; nothing when the armour is damaged. Pure.
std::optional<std::string> dearmor(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_SIGNATURE_VERIFIER_H_

#ifndef ZARNEL_CORE_TOOLS_DENO_PROVIDER_H_
#define ZARNEL_CORE_TOOLS_DENO_PROVIDER_H_

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/https_fetcher.h"
#include "core/tools/js_runtime.h"
#include "core/tools/tool_programs.h"
#include "core/tools/tool_store.h"

namespace zarnel {

// One build of Deno as its official npm package ships it.
struct DenoPackage {
  std::string version;    // "2.9.6"
  std::string url;        // the package's .tgz, https
  std::string integrity;  // its SHA-512 as npm publishes it: "sha512-" + Base64
};

// npm's own registry; a mirror with the same layout may stand in for it.
inline constexpr std::string_view kOfficialNpmRegistry = "https://registry.npmjs.org";

// The Deno pinned in this engine for the machine it was built for (Linux
// with glibc on x86-64 or 64-bit ARM): "@deno/linux-<arch>-glibc" at
// registry, a registry's base address without a trailing slash. Nothing on
// other machines. Runtime updates come with engine updates. Pure.
std::optional<DenoPackage> pinnedDenoPackage(std::string_view registry);

// Why the Deno could not be provided, in Chinese for the person.
class DenoFailure : public std::exception {
 public:
  explicit DenoFailure(std::string_view message) : message_(message) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Provides the pinned Deno where the system has no JavaScript runtime that
// yt-dlp accepts. The package is trusted only through the pinned digest, so
// any mirror, or any proxy on the way, is as good as the official registry.
//
// Thread-safety: installed() may be called from any thread; provide() from
// one thread at a time (the keeper's), also against installed().
class DenoProvider {
 public:
  struct Parts {
    std::shared_ptr<HTTPSFetcher> fetcher;
    std::shared_ptr<ToolPrograms> programs;
    std::shared_ptr<ToolStore> store;  // of the program "deno"
  };

  // The package is about 42 MB and Deno itself about 96 MB (2.9); room for
  // both to grow, and for slow lines.
  static constexpr FetchLimits kPackageLimits{192 << 20, std::chrono::minutes(20)};
  static constexpr size_t kLargestDeno = 512 << 20;

  DenoProvider(DenoPackage package, Parts parts);

  const DenoPackage& package() const { return package_; }

  // The pinned Deno installed before, when it answers "--version" with the
  // pinned version. Runs it; fetches nothing.
  std::optional<JSRuntime> installed();

  // The pinned Deno: installed() when it is there; else fetches the
  // package, checks its SHA-512 against the pin, unpacks "package/deno"
  // (npmPackageFile's strict rules), writes it apart, runs it with
  // "--version" (it must print the pinned version), moves it into place
  // with one rename, and deletes every other version. Anything fetched is
  // deleted on failure. Throws DenoFailure.
  JSRuntime provide();

 private:
  // Constant after construction.
  const DenoPackage package_;
  const Parts parts_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_DENO_PROVIDER_H_

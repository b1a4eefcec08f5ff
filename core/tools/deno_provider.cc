#include "core/tools/deno_provider.h"

#include <utility>

#include "core/net/digest.h"
#include "core/platform/error.h"
#include "core/tools/npm_package.h"

namespace zarnel {
namespace {

constexpr std::string_view kUnreachable = "无法连接 Deno 的下载服务器，请检查网络或代理设置后再试。";
constexpr std::string_view kStalled = "Deno 的下载服务器长时间没有响应，已放弃这次下载。";
constexpr std::string_view kTruncated = "下载的 Deno 文件不完整，已放弃这次下载。";
constexpr std::string_view kTooLarge = "Deno 的下载文件大小异常，已放弃这次下载。";
constexpr std::string_view kRefusedByServer = "Deno 的下载服务器拒绝了请求，请稍后再试。";
constexpr std::string_view kUnsafeAddress = "Deno 的下载地址不安全，已拒绝下载。";
constexpr std::string_view kDigestMismatch =
    "下载的 Deno 与视频引擎记录的 SHA-512 校验值不符，已放弃这次下载。";
constexpr std::string_view kBadPackage = "下载的 Deno 安装包内容异常，已放弃这次下载。";
constexpr std::string_view kWrongVersion = "下载的 Deno 无法运行或版本不符，已放弃这次下载。";
constexpr std::string_view kCannotSave = "无法保存下载的 Deno，已放弃这次下载。";

std::string_view fetchMessage(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::unreachable: return kUnreachable;
    case FetchFailure::stalled: return kStalled;
    case FetchFailure::truncated: return kTruncated;
    case FetchFailure::tooLarge: return kTooLarge;
    case FetchFailure::httpStatus: return kRefusedByServer;
    case FetchFailure::refused: return kUnsafeAddress;
  }
  return kUnreachable;
}

// Deno's official npm packages, checked by hand against the registry's
// published integrity (see the README).
constexpr std::string_view kPinnedVersion = "2.9.6";
#if defined(__linux__) && defined(__x86_64__)
constexpr std::string_view kPinnedPackage = "linux-x64-glibc";
constexpr std::string_view kPinnedIntegrity =
    "sha512-3md4TKLCuzsLDmfOoC5KN7NAZaxSVkMgm64vg6foD00JBADCpYS2/5QqXfzgnP5ZQz3iLP9vBQJtEgc116OAoQ==";
#elif defined(__linux__) && defined(__aarch64__)
constexpr std::string_view kPinnedPackage = "linux-arm64-glibc";
constexpr std::string_view kPinnedIntegrity =
    "sha512-poqhoH9B3nYloigEMPT5t8HY+wBeiuea1An5Q7fqgJzP0SYmWsoS/oUnWO/pEiA4ofzIBy1Elt/in58xKtxEoQ==";
#else
constexpr std::string_view kPinnedPackage = "";
constexpr std::string_view kPinnedIntegrity = "";
#endif

}  // namespace

std::optional<DenoPackage> pinnedDenoPackage(std::string_view registry) {
  if (kPinnedPackage.empty()) return std::nullopt;
  std::string name(kPinnedPackage);
  std::string version(kPinnedVersion);
  return DenoPackage{version,
                     std::string(registry) + "/@deno/" + name + "/-/" + name + "-" + version + ".tgz",
                     std::string(kPinnedIntegrity)};
}

DenoProvider::DenoProvider(DenoPackage package, Parts parts)
    : package_(std::move(package)), parts_(std::move(parts)) {}

std::optional<JSRuntime> DenoProvider::installed() {
  std::optional<std::string> path = parts_.store->installed(package_.version);
  if (!path) return std::nullopt;
  std::optional<ProgramOutput> answer = parts_.programs->run(*path, {"--version"});
  if (!answer || answer->timedOut || answer->status != 0) return std::nullopt;
  if (jsRuntimeVersion("deno", answer->output) != package_.version) return std::nullopt;
  return JSRuntime{"deno", *path, package_.version};
}

JSRuntime DenoProvider::provide() {
  if (std::optional<JSRuntime> runtime = installed()) return *runtime;
  std::optional<std::string> deno;
  {
    std::string tgz;
    try {
      tgz = parts_.fetcher->get(package_.url, kPackageLimits);
    } catch (const FetchError& error) {
      throw DenoFailure(fetchMessage(error.failure()));
    }
    // Nothing of the package is read before its digest is the pinned one.
    if (sha512Integrity(tgz) != package_.integrity) throw DenoFailure(kDigestMismatch);
    deno = npmPackageFile(tgz, "package/deno", kLargestDeno);
  }
  if (!deno) throw DenoFailure(kBadPackage);
  std::string staged;
  try {
    staged = parts_.store->stage(*deno);
  } catch (const EngineError&) {
    throw DenoFailure(kCannotSave);
  }
  deno.reset();
  std::optional<ProgramOutput> answer = parts_.programs->run(staged, {"--version"});
  if (!answer || answer->timedOut || answer->status != 0 ||
      jsRuntimeVersion("deno", answer->output) != package_.version) {
    parts_.store->discard(staged);
    throw DenoFailure(kWrongVersion);
  }
  std::string path;
  try {
    path = parts_.store->install(staged, package_.version);
  } catch (const EngineError&) {
    parts_.store->discard(staged);
    throw DenoFailure(kCannotSave);
  }
  for (const std::string& version : parts_.store->versions()) {
    if (version != package_.version) parts_.store->remove(version);
  }
  return JSRuntime{"deno", path, package_.version};
}

}  // namespace zarnel

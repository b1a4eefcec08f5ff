#include "app/tool_keeping.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "build_config.h"
#include "core/tools/yt_dlp_release.h"
#include "core/policy/address_ranges.h"

namespace zarnel {
namespace {

// The address policy's verdict on the numeric address a connection
// reached: the engine's own downloads reach only public hosts, like the jobs.
bool isPublicAddress(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 4> v4;
  std::array<std::uint8_t, 16> v6;
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return !EnginePolicy::isLocalOrReservedIPv4(v4);
  }
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return !EnginePolicy::isLocalOrReservedIPv6(v6);
  }
  return false;
}

}  // namespace

std::shared_ptr<ToolKeeper> makeToolKeeper(const RuntimeConfig& config,
                                           const std::string& temporaryDirectory) {
  CurlFetcherOptions fetching;
  fetching.userAgent = "zarnel-video-engine/" + std::string(kEngineVersion);
  fetching.allowAddress = isPublicAddress;
  ToolKeeper::Parts parts{
      std::make_shared<CurlFetcher>(std::move(fetching)),
      std::make_shared<GpgvVerifier>(std::string(kYtDlpSigningKey),
                                     std::string(kYtDlpSigningFingerprint), "/usr/bin/gpgv",
                                     temporaryDirectory),
      std::make_shared<SystemToolPrograms>(config.searchPath),
      std::make_shared<FolderToolStore>(config.toolFolder),
      [] { return std::chrono::system_clock::now(); }};
  ToolKeeper::Settings settings{config.bundledYtDlp, config.ytDlpOverride, config.ytDlpReleases,
                                config.automaticUpdates};
  return std::make_shared<ToolKeeper>(std::move(settings), std::move(parts));
}

}  // namespace zarnel

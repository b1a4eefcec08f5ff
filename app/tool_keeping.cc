#include "app/tool_keeping.h"

#include <string>

#include "build_config.h"
#include "core/jobs/yt_dlp_release.h"
#include "core/policy/engine_policy.h"

namespace zarnel {
namespace {

// The media address policy's verdict on a numeric address: the engine's own
// downloads reach only public hosts, like the jobs.
bool isPublicAddress(std::string_view address) {
  std::string host(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  try {
    EnginePolicy::validateMediaURL("https://" + host + "/");
    return true;
  } catch (const EnginePolicyError&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<ToolKeeper> makeToolKeeper(const RuntimeConfig& config) {
  CurlFetcherOptions fetching;
  fetching.userAgent = "zarnel-video-engine/" + std::string(kEngineVersion);
  fetching.allowAddress = isPublicAddress;
  ToolKeeper::Parts parts{
      std::make_shared<CurlFetcher>(std::move(fetching)),
      std::make_shared<GpgvVerifier>(std::string(kYtDlpSigningKey),
                                     std::string(kYtDlpSigningFingerprint)),
      std::make_shared<SystemToolPrograms>(config.searchPath),
      std::make_shared<FolderToolStore>(config.toolFolder),
      [] { return std::chrono::system_clock::now(); }};
  ToolKeeper::Settings settings{config.bundledYtDlp, config.ytDlpOverride, config.ytDlpReleases,
                                config.automaticUpdates};
  return std::make_shared<ToolKeeper>(std::move(settings), std::move(parts));
}

}  // namespace zarnel

#include "app/tool_keeping.h"

#include <string>

#include "build_config.h"
#include "core/net/address_rules.h"
#include "core/tools/yt_dlp_release.h"

namespace zarnel {

std::shared_ptr<ToolKeeper> makeToolKeeper(const RuntimeConfig& config, bool toolsBoxed,
                                           const std::string& temporaryDirectory) {
  CurlFetcherOptions fetching;
  fetching.userAgent = "zarnel-video-engine/" + std::string(kEngineVersion);
  // The engine's own downloads reach only public hosts, like the jobs. Behind
  // the person's proxy (the keeper's fetches are https) where it connects
  // cannot be seen; the release's signature still guards what is installed.
  // A release document the person named (a mirror, perhaps on their own
  // network) is their choice, as is their proxy; only the official one's
  // addresses are judged.
  if (config.ytDlpReleases == kOfficialYtDlpReleaseURL) fetching.allowAddress = addressPolicyAllows;
  fetching.proxy = config.httpsProxy;
  // The same for the Deno package: a mirror named by the person is theirs
  // to choose; the pinned digest guards what comes from anywhere.
  CurlFetcherOptions denoFetching = fetching;
  denoFetching.allowAddress = nullptr;
  if (config.denoRegistry == kOfficialNpmRegistry) denoFetching.allowAddress = addressPolicyAllows;
  auto programs = std::make_shared<SystemToolPrograms>(config.searchPath);
  std::shared_ptr<DenoProvider> deno;
  if (std::optional<DenoPackage> package = pinnedDenoPackage(config.denoRegistry)) {
    deno = std::make_shared<DenoProvider>(
        std::move(*package),
        DenoProvider::Parts{std::make_shared<CurlFetcher>(std::move(denoFetching)), programs,
                            std::make_shared<FolderToolStore>(config.toolFolder, "deno")});
  }
  ToolKeeper::Parts parts{
      std::make_shared<CurlFetcher>(std::move(fetching)),
      std::make_shared<GpgvVerifier>(std::string(kYtDlpSigningKey),
                                     std::string(kYtDlpSigningFingerprint), "/usr/bin/gpgv",
                                     temporaryDirectory),
      programs,
      std::make_shared<FolderToolStore>(config.toolFolder),
      [] { return std::chrono::system_clock::now(); },
      std::move(deno)};
  ToolKeeper::Settings settings{config.bundledYtDlp, config.ytDlpOverride, config.ytDlpReleases,
                                config.automaticUpdates, toolsBoxed};
  return std::make_shared<ToolKeeper>(std::move(settings), std::move(parts));
}

}  // namespace zarnel

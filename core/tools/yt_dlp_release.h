#ifndef ZARNEL_CORE_TOOLS_YT_DLP_RELEASE_H_
#define ZARNEL_CORE_TOOLS_YT_DLP_RELEASE_H_

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// yt-dlp's official "latest release" documents (GitHub's releases API), one
// per release channel: "stable" in yt-dlp's own repository, "nightly" (a
// build of every day's changes, signed by the same key) in its nightly
// repository.
inline constexpr std::string_view kOfficialYtDlpReleaseURL =
    "https://api.github.com/repos/yt-dlp/yt-dlp/releases/latest";
inline constexpr std::string_view kOfficialYtDlpNightlyReleaseURL =
    "https://api.github.com/repos/yt-dlp/yt-dlp-nightly-builds/releases/latest";

// Which of yt-dlp's release channels the keeper follows.
enum class ReleaseChannel { stable, nightly };

// yt-dlp's README recommends nightly to regular users: sites change faster
// than stable releases come.
inline constexpr ReleaseChannel kDefaultReleaseChannel = ReleaseChannel::nightly;

// "stable" or "nightly".
std::string_view releaseChannelText(ReleaseChannel channel);
// The channel a text names, exactly as releaseChannelText writes it.
std::optional<ReleaseChannel> parseReleaseChannel(std::string_view text);

// The release asset the engine installs: the platform-independent zipimport
// build, run by the system's Python 3.
inline constexpr std::string_view kYtDlpAsset = "yt-dlp";
inline constexpr std::string_view kChecksumsAsset = "SHA2-256SUMS";
inline constexpr std::string_view kSignatureAsset = "SHA2-256SUMS.sig";

// yt-dlp's release-signing key ("Simon Sawicki (yt-dlp signing key)", RSA
// 4096, public.key in yt-dlp's repository) and its pinned fingerprint.
extern const std::string_view kYtDlpSigningKey;
inline constexpr std::string_view kYtDlpSigningFingerprint =
    "AC0CBBE6848D6A873464AF4E57CF65933B5A7581";

// One release as the keeper needs it.
struct YtDlpRelease {
  std::string version;                        // the tag, e.g. "2025.11.12"
  std::map<std::string, std::string> assets;  // file name -> download address
};

// Reads a release document: an object whose "tag_name" is a release version
// and whose "assets" are objects with string "name" and
// "browser_download_url". Drafts, and documents that are not that, give
// nothing. Pure.
std::optional<YtDlpRelease> parseYtDlpRelease(std::string_view json);

// True for yt-dlp's version form, YYYY.MM.DD with an optional build number
// of at most six digits ("2025.11.12", "2021.02.04.1", a nightly's
// "2026.12.15.233000"): at most 17 characters, so that nothing longer is
// ever stored, named as a folder or shown. Pure.
bool isReleaseVersion(std::string_view text);

// Orders two release versions number by number; a version that extends
// another is the newer. Both must be release versions.
std::strong_ordering compareReleaseVersions(std::string_view a, std::string_view b);

// The SHA-256 listed for name in a GNU-style checksum list ("<hex>  name" or
// "<hex> *name" per line), in lower case; nothing when absent or malformed.
std::optional<std::string> listedChecksum(std::string_view list, std::string_view name);

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_YT_DLP_RELEASE_H_

#ifndef ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_
#define ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_

#include <string>
#include <string_view>

// unicodeLowercase, the lower-casing both functions use.
#include "core/policy/unicode_text.h"

namespace zarnel {

// Whether another attempt may help after a failure whose reason is `text`
// (the downloader's last output line): false when the lower-cased text holds
// "login", "sign in", "authentication", "drm", "protected" or
// "unsupported url". Pure.
bool isRetryable(std::string_view text);

// Whether a newer yt-dlp may get past a failure whose reason is `text`: true
// for an extractor's error ("unable to extract", "extractor", "unsupported
// url"), a signature or n-parameter error ("signature", "nsig", "n
// parameter", "n challenge") and "http error 403" from the media host; false
// whatever else it says when the lower-cased text tells of a page that is
// gone (HTTP 404 or 410), a login, DRM, a private or geo-blocked video, or
// the network. Pure.
bool newerYtDlpMayFix(std::string_view text);

// The Chinese message stored in a failed job's error, chosen by keywords in
// the lower-cased text; one of five fixed messages. Pure.
std::string userFacingError(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_

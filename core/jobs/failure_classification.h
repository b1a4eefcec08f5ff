#ifndef ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_
#define ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_

#include <string>
#include <string_view>

// unicodeLowercase, the lower-casing all three functions use.
#include "core/policy/unicode_text.h"

namespace zarnel {

// Whether another attempt may help after a failure whose reason is `text`
// (the downloader's error line, else its last output line): false when the
// lower-cased text holds "login", "sign in", "authentication", "drm",
// "protected" or "unsupported url". Pure.
bool isRetryable(std::string_view text);

// The Chinese message stored in a failed job's error, chosen by keywords in
// the lower-cased text, first match winning: DRM, login, a page that does
// not exist (an HTTP 404 or 410 as the downloader words it), a refusal (403
// or 401), the network, anything else. retried says whether the job made
// more than one attempt: only then do the network and the catch-all
// messages say that retries were made. Pure.
std::string userFacingError(std::string_view text, bool retried);

// Whether a newer yt-dlp may turn this failure (the downloader's reason, as
// for userFacingError) into a success: true for what changes on the sites'
// side and is fixed in the downloader, namely an extractor's error
// ("ERROR: [name] ..."), "Unsupported URL", signature and n-parameter
// errors, and HTTP 403 from the media host; false before that for a page
// that does not exist (404, 410), private, login, DRM or region-locked
// content, and a network that cannot be reached. Pure.
bool newerYtDlpMayFix(std::string_view text);

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_FAILURE_CLASSIFICATION_H_

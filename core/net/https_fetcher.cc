#include "core/net/https_fetcher.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

namespace zarnel {
namespace {

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool overLimit = false;
  const HTTPSFetcher::Progress* progress = nullptr;
  const std::function<bool(std::string_view)>* allowAddress = nullptr;
  std::string refusedAddress;
};

size_t onData(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->overLimit = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int onProgress(void* context, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  if (*transfer->progress) {
    (*transfer->progress)(static_cast<uint64_t>(received), static_cast<uint64_t>(total));
  }
  return 0;
}

int beforeRequest(void* context, char* address, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(context);
  if ((*transfer->allowAddress)(address)) return CURL_PREREQFUNC_OK;
  transfer->refusedAddress = address;
  return CURL_PREREQFUNC_ABORT;
}

FetchFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFailure::stalled;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return FetchFailure::truncated;
    case CURLE_HTTP_RETURNED_ERROR:
      return FetchFailure::httpStatus;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_LOGIN_DENIED:
    case CURLE_ABORTED_BY_CALLBACK:
      return FetchFailure::refused;
    default:
      return FetchFailure::unreachable;
  }
}

// True when url parses and carries a user name or password.
bool hasCredentials(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, 0) == CURLUE_OK) {
      curl_free(value);
      return true;
    }
  }
  return false;
}

}  // namespace

CurlFetcher::CurlFetcher(CurlFetcherOptions options) : options_(std::move(options)) {
  // curl_global_init is not thread-safe; every fetcher shares one.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlFetcher::get(const std::string& url, size_t limit, const Progress& progress) {
  if (!url.starts_with("https://")) throw FetchError(FetchFailure::refused, "not https: " + url);
  if (hasCredentials(url)) throw FetchError(FetchFailure::refused, "credentials in the address");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw FetchError(FetchFailure::unreachable, "curl_easy_init failed");
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.limit = limit;
  transfer.progress = &progress;
  transfer.allowAddress = &options_.allowAddress;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (!options_.userAgent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (progress) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  if (options_.allowAddress) {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  }

  CURLcode code = curl_easy_perform(curl);
  if (transfer.overLimit) {
    throw FetchError(FetchFailure::tooLarge, "larger than " + std::to_string(limit) + " bytes");
  }
  if (!transfer.refusedAddress.empty()) {
    throw FetchError(FetchFailure::refused, "address refused: " + transfer.refusedAddress);
  }
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    if (errorText[0] != '\0') detail += std::string(": ") + errorText;
    throw FetchError(failureOf(code), std::move(detail));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw FetchError(FetchFailure::httpStatus, "HTTP " + std::to_string(status));
  return std::move(transfer.body);
}

}  // namespace zarnel

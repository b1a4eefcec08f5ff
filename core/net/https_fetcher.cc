/*
 * Downloads a whole body into memory over HTTPS with libcurl, either directly or through the proxy
 * set in the options. Each call of get builds its own easy handle and its own Transfer, so
 * concurrent calls share only the constant options. The callbacks libcurl runs during
 * curl_easy_perform cannot throw a FetchError through C code, so they leave their verdict in the
 * Transfer and make libcurl stop or move on. After the transfer, get reads those verdicts first
 * and the curl code second, and turns them into one FetchError or the body.
 */
#include "core/net/https_fetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <utility>

namespace zarnel {
namespace {

// State of one get call, handed to the callbacks as their context pointer. It lives on get's
// stack, and its two pointers borrow from get's argument and the fetcher's options; both outlast
// the transfer because curl_easy_perform blocks.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool overLimit = false;
  const HTTPSFetcher::Progress* progress = nullptr;
  const std::function<bool(std::string_view)>* allowAddress = nullptr;
  // The last address turned down; stays empty while none was, which is how get tells a refusal
  // from other connection failures.
  std::string refusedAddress;
};

// Appends one chunk, or stops the transfer before the body would pass the limit: with a limit of
// 10 and 8 bytes held, a chunk of 3 is dropped whole, while a chunk of 2 still fits.
size_t onData(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->overLimit = true;
    // Any count other than the one delivered makes libcurl abort with a write error.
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
  // Zero lets the transfer go on; most other values would abort it.
  return 0;
}

// The address as libcurl writes it (inet_ntop); empty for other families.
std::string numericAddress(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  // The length is checked before the cast, so the address is never read as a larger structure than
  // libcurl filled in.
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr;
  } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr;
  }
  if (bytes == nullptr || inet_ntop(address.family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

// Judges each address before libcurl connects to it, so that a refused one
// never sees a connection. Every socket libcurl opens comes through here,
// which makes a later check on the connection (CURLOPT_PREREQFUNCTION)
// redundant; a refusal only makes libcurl try the next address.
curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string numeric = numericAddress(*address);
  if (!(*transfer->allowAddress)(numeric)) {
    // The placeholder keeps refusedAddress non-empty for other families too; otherwise get would
    // not see that a refusal took place.
    transfer->refusedAddress = numeric.empty() ? "(not an IP address)" : numeric;
    return CURL_SOCKET_BAD;
  }
#ifdef SOCK_CLOEXEC
  // Close-on-exec keeps programs started by this process from inheriting the connection.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  int fd = socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Sorts curl codes into the kinds callers act on. A redirect to plain http arrives as
// CURLE_UNSUPPORTED_PROTOCOL and a sixth redirect as CURLE_TOO_MANY_REDIRECTS, so both count as
// refused. Name lookup, connection and TLS failures fall to the default.
FetchFailure failureOf(CURLcode code) {
  switch (code) {
    // The connect, stall and whole-transfer limits all end in this one code.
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
  // Text that does not parse counts as having no credentials; get then goes on and leaves libcurl
  // to reject it.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    // A part the URL lacks gives an error code instead of a string, so success alone means it is
    // present, and the string must then be freed.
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
  // Constructors racing here wait for the first to finish, so no get can run before the global
  // setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlFetcher::get(const std::string& url, const FetchLimits& limits,
                             const Progress& progress) {
  if (!url.starts_with("https://")) throw FetchError(FetchFailure::refused, "not https: " + url);
  if (hasCredentials(url)) throw FetchError(FetchFailure::refused, "credentials in the address");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw FetchError(FetchFailure::unreachable, "curl_easy_init failed");
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.limit = limits.bytes;
  transfer.progress = &progress;
  transfer.allowAddress = &options_.allowAddress;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Makes a status of 400 or above fail the transfer instead of delivering the error page as a
  // body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // Set even when empty: an unset CURLOPT_PROXY reads the environment's
  // proxy variables, an unset CURLOPT_NOPROXY its no_proxy (which would send
  // some hosts direct, past the address check that only applies direct).
  curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options_.connectTimeout.count()));
  // Together with the next option: below 1 byte per second for stallTimeout (30 s by default) ends
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  // Zero means no limit on the whole transfer, matching FetchLimits.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (!options_.userAgent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    // Clears the default certificate directory, so that caFile replaces the system's store rather
    // than adding to it.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (progress) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  // openSocket calls allowAddress without testing it, so it is installed only when one is set.
  if (options_.allowAddress && options_.proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }

  CURLcode code = curl_easy_perform(curl);
  // Checked before the curl code, because the write error that onData provokes would otherwise be
  // reported as unreachable.
  if (transfer.overLimit) {
    throw FetchError(FetchFailure::tooLarge,
                     "larger than " + std::to_string(limits.bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    // A refused address among others that were reachable is no failure.
    if (!transfer.refusedAddress.empty()) {
      throw FetchError(FetchFailure::refused, "address refused: " + transfer.refusedAddress);
    }
    std::string detail = curl_easy_strerror(code);
    if (errorText[0] != '\0') detail += std::string(": ") + errorText;
    // A proxy that would not open the tunnel: the server was never reached.
    long tunnelStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    // Stays 0 when no CONNECT was answered; a proxy's 403, for example, is reported as
    // unreachable, not as the server's own status.
    if (tunnelStatus >= 300) throw FetchError(FetchFailure::unreachable, std::move(detail));
    throw FetchError(failureOf(code), std::move(detail));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR lets statuses below 400 through, so a 204 is turned down here.
  if (status != 200) throw FetchError(FetchFailure::httpStatus, "HTTP " + std::to_string(status));
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(transfer.body);
}

}  // namespace zarnel

#ifndef ZARNEL_CORE_NET_HTTPS_FETCHER_H_
#define ZARNEL_CORE_NET_HTTPS_FETCHER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace zarnel {

// Why a fetch brought nothing usable.
enum class FetchFailure {
  unreachable,  // no connection, no TLS session, no answer
  stalled,      // no progress within the time limits, or not done in time
  truncated,    // the connection ended before the whole body arrived
  tooLarge,     // the body is larger than the limit
  httpStatus,   // an answer other than 200
  refused,      // not https, credentials, a redirect elsewhere than https, a refused address
};

// How much one fetch may take: at most bytes of body, and at most time from
// its start to its last byte, however steadily the bytes come (zero: no
// limit on the whole, only CurlFetcherOptions' limits on connecting and
// stalling).
struct FetchLimits {
  size_t bytes = 0;
  std::chrono::milliseconds time{0};
};

// A failed fetch: its kind, and a detail for diagnosis (not for a person).
class FetchError : public std::exception {
 public:
  FetchError(FetchFailure failure, std::string detail)
      : failure_(failure), detail_(std::move(detail)) {}
  FetchFailure failure() const { return failure_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  FetchFailure failure_;
  std::string detail_;
};

// Fetches whole files over HTTPS. The one seam through which the engine's
// own downloads reach the network; tests substitute files held in memory.
//
// Thread-safety: implementations may be called from any thread.
class HTTPSFetcher {
 public:
  // Bytes received so far and the announced total (0 when unknown).
  using Progress = std::function<void(uint64_t received, uint64_t total)>;

  virtual ~HTTPSFetcher() = default;

  // The body of a 200 answer to GET url, within limits. Throws FetchError.
  virtual std::string get(const std::string& url, const FetchLimits& limits,
                          const Progress& progress = {}) = 0;
};

struct CurlFetcherOptions {
  // Certificate authorities to trust instead of the system's store; empty
  // means the system's store. Only tests set it.
  std::string caFile;
  std::chrono::seconds connectTimeout{20};
  // A transfer that receives nothing for this long is given up.
  std::chrono::seconds stallTimeout{30};
  std::string userAgent;
  // The proxy every fetch goes through, as libcurl takes it ("http://",
  // "https://", "socks4://", "socks4a://", "socks5://", "socks5h://", with
  // credentials if any; no scheme means http). Empty means direct. Proxy
  // variables of the environment, no_proxy included, are never read.
  std::string proxy;
  // Without a proxy: asked with the numeric address of every connection
  // before it is made; a refused address is not connected to, and a fetch
  // whose every address is refused fails as refused. Empty allows every
  // address. With a proxy it is not asked: the only connection is to the
  // proxy (often on loopback or the local network), and where the proxy
  // connects cannot be seen from here, so what is fetched through a proxy
  // must be guarded otherwise (the keeper checks the signature of what it
  // downloads).
  std::function<bool(std::string_view address)> allowAddress;
};

// HTTPSFetcher over libcurl: https only, redirects only to https (at most
// five), certificates verified, no credentials sent or taken from the URL,
// identity encoding, through options.proxy or direct.
class CurlFetcher final : public HTTPSFetcher {
 public:
  explicit CurlFetcher(CurlFetcherOptions options);
  std::string get(const std::string& url, const FetchLimits& limits,
                  const Progress& progress = {}) override;

 private:
  // Constant after construction.
  const CurlFetcherOptions options_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_HTTPS_FETCHER_H_

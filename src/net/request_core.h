#pragma once
// One HTTP request on libcurl, the part that the URL session and the S3 client share: the easy
// handle, the request's header lines (wiped before they are freed), TLS verified against the trust
// settings, the reply's header fields as they came, and libcurl's words for a failure. Each client
// sets up what its requests need and runs them on a CurlLoop of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/transport_result.h"

namespace vouchctl::platform {

class CurlLoop;
struct TLSTrust;

// The header fields of a reply in the order they came, names as sent and repeated fields kept. A
// field folded over several lines reads as one value, its lines joined by a space.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// libcurl's words for a failed request.
struct TransportErrorText {
  std::string description;  // what failed, then this request's detail: "Couldn't connect to server: Failed to ..."
  std::string reason;       // the detail alone, or what failed when libcurl gave none
};

class RequestCore {
public:
  using Clock = std::chrono::steady_clock;
  // What a reply body beyond the limit does: ends the request (replyTooLarge()), or is not kept.
  enum class BeyondLimit { fails, isDropped };
  enum class HTTPVersion { http1_1, http2WhereOffered };
  // Copies the `size` bytes of the body at `offset` into `buffer` and returns how many it copied; 0
  // ends the request. What it throws ends the request too, and bodyError() keeps it.
  using BodyReader = std::function<std::size_t(char* buffer, std::size_t size, std::uint64_t offset)>;
  // Runs on the loop thread once the request is over; the request is out of the loop by then.
  using Finished = std::function<void(TransportResult result)>;

  // A request of `url` over HTTP or HTTPS that follows no redirect and keeps up to `replyLimit` bytes
  // of the reply body. A GET until a method is set. Nothing when libcurl cannot make one.
  static std::unique_ptr<RequestCore> make(const std::string& url, std::size_t replyLimit, BeyondLimit beyond);
  ~RequestCore();
  RequestCore(const RequestCore&) = delete;
  RequestCore& operator=(const RequestCore&) = delete;

  // A request without a body: GET, HEAD, POST with an empty body, or any other method.
  void setMethod(const std::string& method);
  // A body from memory, sent as it is; `body` must outlive the request.
  void setBody(const std::string& method, const std::string& body);
  // A body of `length` bytes read as it is sent, again from the start when libcurl needs to.
  void setUpload(const std::string& method, std::uint64_t length, BodyReader reader);
  // Sends the header "name: value" (a header of that name without a value when `value` is empty).
  // The line is wiped wherever it was held, since headers carry credentials.
  void addHeader(const std::string& name, const std::string& value);
  // Keeps libcurl from sending the header it would add by itself. Expect is never sent.
  void omitHeader(const std::string& name);
  void setHTTPVersion(HTTPVersion version);
  // A connection of its own, never one kept from an earlier request.
  void useFreshConnection();
  // Offers every content encoding libcurl can decode, and decodes the reply body.
  void acceptAnyEncoding();

  // Verifies peers and host names against `trust`, and the certificates of the PEM bundle at
  // `caBundle` besides when it is not empty. An unreadable bundle fails the request (unusableCertificates).
  void verifyPeers(const TLSTrust& trust, const std::string& caBundle = {});
  // Goes straight to the host, whatever proxy the environment names.
  void bypassProxies();
  // Reaches the host "localhost" at 127.0.0.1 without asking a resolver.
  void pinLocalhost(int port);

  // Connecting may take this long (at least 1 ms).
  void limitConnecting(std::chrono::milliseconds limit);
  // The request ends once no byte of the reply arrived for this long.
  void limitIdleTime(std::chrono::seconds limit);
  // The whole request may take this long (at least 1 ms).
  void limitTotalTime(std::chrono::milliseconds limit);
  // The request ends, stalled(), once no byte moved either way for `idleLimit`: bytes libcurl sent
  // and received, and those the peer acknowledged on the connection, which counts what still drains
  // from the send buffer on a slow link. `loop` must be the one the request runs on.
  void endWhenNothingMoves(CurlLoop& loop, Clock::duration idleLimit);

  // Hands the request to `loop`; false when libcurl refuses it (`finished` is then dropped). Loop thread only.
  bool addTo(CurlLoop& loop, Finished finished);
  // Takes the request out of `loop` without finishing it. Loop thread only.
  void removeFrom(CurlLoop& loop);

  // The HTTP status of the reply; 0 without one.
  long status() const;
  // The URL the reply came from, when a reply came.
  std::optional<std::string> effectiveURL() const;
  std::string& replyBody();
  // The fields of the last header block: interim replies (100 Continue) are left out.
  const HeaderFields& replyHeaders() const;
  // The body was over the limit and the limit fails (BeyondLimit::fails).
  bool replyTooLarge() const;
  // The reply or the body could not be handled for want of memory.
  bool ranOutOfMemory() const;
  // What the body reader threw.
  std::exception_ptr bodyError() const;
  // Ended because nothing moved (endWhenNothingMoves).
  bool stalled() const;
  // The bytes of the body libcurl has sent so far, as far as endWhenNothingMoves counts them.
  std::uint64_t bodyBytesSent() const;
  // The words for `result` when it failed.
  TransportErrorText errorText(TransportResult result) const;

  struct State;

private:
  explicit RequestCore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vouchctl::platform

#include "net/url_session.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <variant>

#include "net/curl_global.h"
#include "net/curl_loop.h"
#include "net/request_core.h"
#include "net/tls_trust.h"
#include "net/url.h"

namespace vouchctl::platform {

URLError URLError::replyTooLarge(std::size_t limit) {
  return URLError(responseTooLarge,
                  "The reply is larger than the " + std::to_string(limit / (1024 * 1024)) +
                      " MiB that a reply may have.",
                  "Reply too large");
}

URLError URLError::outOfMemory() {
  return URLError(CURLE_OUT_OF_MEMORY, "There is not enough memory to handle the reply.",
                  curl_easy_strerror(CURLE_OUT_OF_MEMORY));
}

bool URLError::isTimeout() const { return code_ == CURLE_OPERATION_TIMEDOUT; }

std::optional<std::string> HTTPURLResponse::value(const std::string& headerField) const {
  for (const auto& [name, value] : headerFields)
    if (strcasecmp(name.c_str(), headerField.c_str()) == 0)
      return value;
  return std::nullopt;
}

std::string HTTPURLResponse::localizedString(long statusCode) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  auto found = phrases.find(statusCode);
  return found == phrases.end() ? "Unknown Status" : found->second;
}

namespace {

struct CurlGlobal {
  CurlGlobal() { initializeCurlWipingFreedMemory(); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

using Clock = std::chrono::steady_clock;

// One request from its resume to its completion.
struct Transfer {
  URLRequest request;
  DataTaskCompletion completion;
  Clock::time_point due;
  std::unique_ptr<RequestCore> core;
  int redirects = 0;  // followed so far on the way to this request
};

constexpr long maximumRedirects = 10;

// Headers that say nothing about who sends a request. Every other header may be a credential.
bool isCredentialFree(const std::string& header) {
  for (const char* name : {"Content-Type", "Accept", "Accept-Language", "User-Agent"})
    if (strcasecmp(header.c_str(), name) == 0)
      return true;
  return false;
}

bool carriesCredentials(const URLRequest& request) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [](const auto& header) { return !isCredentialFree(header.first); });
}

std::string originText(const URLParts& parts) {
  bool literalV6 = parts.host.find(':') != std::string::npos;
  return parts.scheme + "://" + (literalV6 ? "[" + parts.host + "]" : parts.host) + ":" + std::to_string(parts.port);
}

}  // namespace

struct URLSession::Impl {
  CurlGlobal global;
  TLSTrust trust = TLSTrust::fromEnvironment();
  std::map<Transfer*, std::unique_ptr<Transfer>> active;  // loop thread only
  // Last, so that it stops (and takes every handle out of libcurl) before the transfers go.
  CurlLoop loop;

  // Starts `transfer` when it is due: at once, or by a timer of the loop.
  void schedule(std::unique_ptr<Transfer> transfer) {
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(transfer->due - Clock::now());
    // A std::function must be copyable: the transfer travels in a shared holder and is taken out once.
    auto holder = std::make_shared<std::unique_ptr<Transfer>>(std::move(transfer));
    auto begin = [this, holder] {
      if (*holder)
        start(std::move(*holder));
    };
    if (delay.count() > 0)
      loop.after(delay, std::move(begin));
    else
      loop.post(std::move(begin));
  }

  // The time left for the whole request from now: its total limit, or less up to its deadline. At least 1 ms,
  // since 0 would mean no limit to libcurl.
  static std::chrono::milliseconds totalLimit(const URLRequest& request) {
    using std::chrono::milliseconds;
    constexpr double longest = 0x7fffffff;
    auto limit = milliseconds(static_cast<long long>(std::clamp(request.totalTimeoutSeconds * 1000, 1.0, longest)));
    if (request.deadline)
      limit = std::min(limit, std::chrono::ceil<milliseconds>(*request.deadline - Clock::now()));
    return std::max(limit, milliseconds(1));
  }

  // Sets up the request; an error text when it must not or cannot be sent.
  std::optional<URLError> prepare(Transfer& transfer) {
    const URLRequest& request = transfer.request;
    if (request.deadline && *request.deadline <= Clock::now())
      return URLError(CURLE_OPERATION_TIMEDOUT, "The request reached its time limit before it could be sent.",
                      curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    auto parts = urlParts(request.url);
    if (!parts)
      return URLError(CURLE_URL_MALFORMAT, "The URL '" + request.url + "' is not a valid URL.", "Malformed URL");
    if (!isAllowedTransport(request.url))
      return URLError(URLError::refusedInsecureTransport,
                      "Refusing to send a request to '" + parts->host + "' over " + parts->scheme +
                          ": plain http:// is allowed only for loopback hosts (127.0.0.0/8, ::1, localhost); use "
                          "https://.",
                      "Insecure transport");
    transfer.core = RequestCore::make(request.url, request.maximumBodySize, RequestCore::BeyondLimit::fails);
    if (!transfer.core)
      return URLError(CURLE_OUT_OF_MEMORY, "Unable to create a transfer.", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // The core follows no redirect: finish() does, and decides what may travel to the next URL.
    RequestCore& core = *transfer.core;
    // Traffic for this machine never goes through a proxy: plain HTTP is allowed only because it stays here.
    if (isLoopbackHost(parts->host))
      core.bypassProxies();
    // "localhost" counts as loopback only if it is one: never ask a resolver for it.
    if (isLocalhostName(parts->host))
      core.pinLocalhost(parts->port);
    core.setHTTPVersion(RequestCore::HTTPVersion::http2WhereOffered);
    core.verifyPeers(trust);
    core.acceptAnyEncoding();
    auto idle = std::chrono::seconds(std::max(1L, static_cast<long>(request.timeoutSeconds + 0.999)));
    core.limitConnecting(idle);
    core.limitIdleTime(idle);
    // Besides the idle limit a whole one, so that a server that trickles bytes cannot hold a request without bound.
    core.limitTotalTime(totalLimit(request));
    if (request.method == "GET" || request.method == "HEAD") {
      core.setMethod(request.method);
    } else {
      // curl sends a request again by itself when a reused connection dies before any reply byte came,
      // but the service may already have acted on it (a second new submission): such a request gets a
      // connection of its own, so it is sent exactly once.
      core.useFreshConnection();
      core.setBody(request.method, request.body);
    }
    for (const auto& [name, value] : request.headers)
      core.addHeader(name, value);
    return std::nullopt;
  }

  static void complete(Transfer& transfer, std::optional<std::string> body, std::optional<HTTPURLResponse> response,
                       std::optional<URLError> error) {
    if (!transfer.completion)
      return;
    try {
      transfer.completion(std::move(body), std::move(response), std::move(error));
    } catch (const std::bad_alloc&) {
      // The reply was too much for the memory left: the waiting command still gets an answer, a small one.
      if (transfer.core)
        transfer.core->replyBody() = std::string();
      transfer.completion(std::nullopt, std::nullopt, URLError::outOfMemory());
    }
  }

  // Hands the transfer to libcurl, or completes it with the reason it cannot start.
  void start(std::unique_ptr<Transfer> transfer) {
    std::optional<URLError> refused;
    try {
      refused = prepare(*transfer);
      if (!refused) {
        Transfer* key = transfer.get();
        if (!active.try_emplace(key, nullptr).second)
          refused = URLError(CURLE_FAILED_INIT, "Unable to start the transfer.", curl_easy_strerror(CURLE_FAILED_INIT));
        else if (!transfer->core->addTo(loop, [this, key](TransportResult result) { finish(key, result); })) {
          active.erase(key);
          refused = URLError(CURLE_FAILED_INIT, "Unable to start the transfer.", curl_easy_strerror(CURLE_FAILED_INIT));
        } else {
          active[key] = std::move(transfer);
        }
      }
    } catch (const std::bad_alloc&) {
      if (transfer && transfer->core) {
        transfer->core->removeFrom(loop);
        active.erase(transfer.get());
      }
      refused = URLError::outOfMemory();
    }
    if (refused)
      complete(*transfer, std::nullopt, std::nullopt, std::move(refused));
  }

  // The request for a redirect's target, or the reason it is not sent. Within the origin it goes as
  // it was; to another origin only when it carries no credential, since none may ever leave the
  // origin it was meant for.
  static std::variant<URLRequest, URLError> redirected(const URLRequest& request, long status,
                                                       const std::string& location) {
    auto target = resolveURL(request.url, location);
    auto from = urlParts(request.url);
    auto to = target ? urlParts(*target) : std::nullopt;
    if (!from || !to)
      return URLError(CURLE_URL_MALFORMAT, "The server redirected the request to a location that is not a valid URL.",
                      "Malformed redirect");
    // A redirect never leaves TLS: a loopback http:// origin cannot hand the request to a plain host.
    if (to->scheme != "https")
      return URLError(CURLE_UNSUPPORTED_PROTOCOL,
                      "The server at " + originText(*from) + " redirected the request to " + originText(*to) +
                          "; redirects are followed only to https:// URLs.",
                      "Redirect refused");
    if (!from->sameOrigin(*to) && carriesCredentials(request))
      return URLError(URLError::crossOriginRedirectRefused,
                      "The server at " + originText(*from) + " redirected the request to another origin, " +
                          originText(*to) +
                          "; the request carries credentials, which are never sent to another origin, so it was "
                          "not sent there.",
                      "Redirect refused");
    URLRequest next = request;
    next.url = *target;
    bool becomesGET = status == 303 || ((status == 301 || status == 302) && request.method == "POST");
    if (becomesGET && request.method != "HEAD") {
      next.method = "GET";
      next.body.clear();
    }
    return next;
  }

  // True when the reply was a redirect, which then goes on as a new transfer (or ends in its error).
  bool followRedirect(std::unique_ptr<Transfer>& transfer, long status) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
      return false;
    HTTPURLResponse reply;
    reply.headerFields = transfer->core->replyHeaders();
    auto location = reply.value("Location");
    if (!location || location->empty())
      return false;
    if (transfer->redirects >= maximumRedirects) {
      complete(*transfer, std::nullopt, std::nullopt,
               URLError(CURLE_TOO_MANY_REDIRECTS,
                        "The server redirected the request more than " + std::to_string(maximumRedirects) + " times.",
                        "Too many redirects"));
      return true;
    }
    auto next = redirected(transfer->request, status, *location);
    if (auto* refused = std::get_if<URLError>(&next)) {
      complete(*transfer, std::nullopt, std::nullopt, *refused);
      return true;
    }
    auto following = std::make_unique<Transfer>();
    following->request = std::move(std::get<URLRequest>(next));
    following->completion = std::move(transfer->completion);
    following->redirects = transfer->redirects + 1;
    following->due = Clock::now();
    start(std::move(following));
    return true;
  }

  void finish(Transfer* key, TransportResult result) {
    auto found = active.find(key);
    if (found == active.end())
      return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    // What follows may drop the last reference to the session, on this thread: nothing after the
    // completion touches `this`.
    try {
      const RequestCore& core = *transfer->core;
      if (result.succeeded() && !core.replyTooLarge() && !core.ranOutOfMemory() &&
          followRedirect(transfer, core.status()))
        return;
      deliver(*transfer, result);
    } catch (const std::bad_alloc&) {
      complete(*transfer, std::nullopt, std::nullopt, URLError::outOfMemory());
    }
  }

  // Completes a finished transfer with its reply or its error.
  void deliver(Transfer& transfer, TransportResult result) {
    RequestCore& core = *transfer.core;
    long status = core.status();
    std::optional<HTTPURLResponse> response;
    if (status > 0) {
      response.emplace();
      response->statusCode = status;
      response->url = core.effectiveURL().value_or(transfer.request.url);
      response->headerFields = core.replyHeaders();
    }
    std::optional<URLError> error;
    if (core.replyTooLarge()) {
      error = URLError::replyTooLarge(transfer.request.maximumBodySize);
    } else if (core.ranOutOfMemory()) {
      error = URLError::outOfMemory();
    } else if (!result.succeeded()) {
      auto text = core.errorText(result);
      error = URLError(result.code(), std::move(text.description), std::move(text.reason));
    }
    std::optional<std::string> body;
    if (response)
      body = std::move(core.replyBody());
    complete(transfer, std::move(body), std::move(response), std::move(error));
  }
};

namespace {

class CurlDataTask final : public DataTask {
public:
  CurlDataTask(std::shared_ptr<URLSession::Impl> session, std::unique_ptr<Transfer> transfer)
      : session_(std::move(session)), transfer_(std::move(transfer)) {}

  void resume(std::chrono::milliseconds delay) override {
    std::unique_ptr<Transfer> transfer;
    {
      std::lock_guard lock(mutex_);
      transfer = std::move(transfer_);
    }
    if (!transfer)
      return;
    transfer->due = Clock::now() + delay;
    if (transfer->request.deadline)
      transfer->due = std::min(transfer->due, *transfer->request.deadline);
    session_->schedule(std::move(transfer));
  }

private:
  std::shared_ptr<URLSession::Impl> session_;
  std::mutex mutex_;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

URLSession::URLSession() : impl_(std::make_shared<Impl>()) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::shared() {
  static std::shared_ptr<URLSession> instance = std::make_shared<URLSession>();
  return instance;
}

std::shared_ptr<DataTask> URLSession::dataTask(const URLRequest& request, DataTaskCompletion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = request;
  transfer->completion = std::move(completion);
  return std::make_shared<CurlDataTask>(impl_, std::move(transfer));
}

}  // namespace vouchctl::platform

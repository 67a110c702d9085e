/*
 * Signs S3 requests, runs them on the event loop and retries them until they succeed or fail for
 * good. start() leads to startAttempt(), which registers the transfer in active_; finished() takes
 * it out again and either parks it in retries_ behind a timer that calls start(), or ends it
 * through complete(). The two maps hold shared ownership, so a transfer stays alive while it runs
 * or waits. They have no lock and rely on everything running on the loop thread.
 */
#include "s3/s3_transfer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "crypto/crypto.h"
#include "net/url.h"
#include "s3/s3_client.h"
#include "s3/s3_xml.h"
#include "text/unicode.h"

namespace vouchctl::platform::s3 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t maxReplyBytes = 1 << 20;  // error and multipart replies are small

// Copies `size` bytes of the body at `offset`; throws S3Error when the file cannot give them.
std::size_t readBody(const Transfer& transfer, char* buffer, std::size_t size, std::uint64_t offset) {
  // Nothing here checks the range: bodyLength must not exceed the string's size, and offset plus
  // size must stay within it.
  if (transfer.memoryBody) {
    std::memcpy(buffer, transfer.memoryBody->data() + offset, size);
    return size;
  }
  std::string reason;
  try {
    // The offset counts from the start of the body: with fileOffset at 8 MiB, offset 1 MiB reads
    // the file at 9 MiB. A short read is passed on as it is; zero bytes count as a truncated file.
    std::size_t n = readAt(*transfer.file, buffer, size, transfer.fileOffset + offset, {});
    if (n > 0)
      return n;
    reason = "the file became shorter while it was uploaded";
  } catch (const FileError& error) {
    reason = std::strerror(error.errorCode);
  }
  throw S3Error(S3Error::Kind::file, "Could not read the file to upload: " + reason);
}

// The error of an S3 error reply: "S3 replied with status 403, AccessDenied: Access Denied (request ID …)".
S3Error replyError(const Transfer& transfer, const std::optional<XmlReply>& reply) {
  std::string s3Code = reply ? reply->field("Code").value_or("") : "";
  std::string message = reply ? reply->field("Message").value_or("") : "";
  std::string requestId = reply ? reply->field("RequestId").value_or("") : "";
  // A reply without a usable XML body can still carry its request ID in a header.
  if (requestId.empty())
    requestId = transfer.replyHeader("x-amz-request-id").value_or("");
  // The reply's words are shown to the user; nothing in them may act on the terminal.
  std::string text = "S3 replied with status " + std::to_string(transfer.status);
  if (!s3Code.empty())
    text += ", " + escapedControls(s3Code);
  if (!message.empty())
    text += ": " + escapedControls(message);
  if (!requestId.empty())
    text += " (request ID " + escapedControls(requestId) + ")";
  // Only the text is escaped. The code, message and request ID are passed on raw, so whoever
  // prints those must escape them.
  return S3Error(S3Error::Kind::service, text, static_cast<int>(transfer.status), s3Code, message, requestId);
}

}  // namespace

std::exception_ptr outOfMemoryError() {
  return std::make_exception_ptr(S3Error(S3Error::Kind::transport, "There is not enough memory for the upload."));
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    // Rethrowing a null exception_ptr is undefined; a null error gives the fallback text, as does
    // an exception not derived from std::exception.
    if (error)
      std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

void Transfer::releaseHandle() {
  // The count is saved before the core goes, so sentBytes() still answers afterwards. A second
  // call finds no core and leaves the saved count alone.
  if (core)
    sentBeforeRelease_ = core->bodyBytesSent();
  core.reset();
}

void Transfer::beginAttempt() {
  // Resets the core directly instead of through releaseHandle(), since the old attempt's byte
  // count is to be forgotten: a retry sends its body from the start.
  core.reset();
  attempt += 1;
  sentBeforeRelease_ = 0;
  replyBody.clear();
  replyHeaders.clear();
  status = 0;
}

std::optional<std::string> Transfer::replyHeader(const std::string& name) const {
  // S3 sends each of the headers read here once; the last one is what counts if not.
  for (auto field = replyHeaders.rbegin(); field != replyHeaders.rend(); ++field)
    if (strcasecmp(field->first.c_str(), name.c_str()) == 0)
      return field->second;
  return std::nullopt;
}

std::uint64_t Transfer::sentBytes() const { return core ? core->bodyBytesSent() : sentBeforeRelease_; }

Transfers::Transfers(CurlLoop& loop, TransferSettings settings, RetryPolicy policy)
    : loop_(loop), settings_(std::move(settings)), policy_(std::move(policy)) {}

Transfers::~Transfers() = default;

void Transfers::start(const std::shared_ptr<Transfer>& transfer) {
  try {
    // Retries come through here as well, so memory running out in a later attempt also ends in
    // complete() instead of escaping into the loop.
    startAttempt(transfer);
  } catch (const std::bad_alloc&) {
    // Memory may run out before or after the transfer was registered; only a registered one is
    // taken off the loop.
    if (transfer->core && active_.erase(transfer.get()) > 0)
      transfer->core->removeFrom(loop_);
    transfer->releaseHandle();
    complete(transfer, outOfMemoryError());
  }
}

void Transfers::startAttempt(const std::shared_ptr<Transfer>& transfer) {
  transfer->beginAttempt();

  const Addressing& addressing = settings_.addressing;
  SigningRequest signing;
  signing.method = transfer->method;
  signing.host = addressing.host(transfer->bucket);
  signing.canonicalPath = addressing.canonicalPath(transfer->bucket, transfer->key);
  signing.query = transfer->query;
  signing.headers = transfer->extraHeaders;
  signing.payloadSha256Hex = transfer->payloadSha256Hex;
  std::vector<std::pair<std::string, std::string>> headers;
  try {
    // The signature covers the current time, which is why it is made anew for each attempt. A
    // failure to sign is final and is not retried.
    headers = signedHeaders(signing, settings_.credentials, addressing.region, std::time(nullptr));
  } catch (...) {
    complete(transfer, std::current_exception());
    return;
  }

  // Built from the same host, path and query that were signed: S3 recomputes the signature from
  // what it receives, so a different encoding here would be refused.
  std::string url = addressing.endpoint.scheme + "://" + signing.host + signing.canonicalPath;
  std::string query = canonicalQueryString(transfer->query);
  if (!query.empty())
    url += "?" + query;

  transfer->core = RequestCore::make(url, maxReplyBytes, RequestCore::BeyondLimit::isDropped);
  if (!transfer->core) {
    complete(transfer, std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not create a request.")));
    return;
  }
  RequestCore& core = *transfer->core;
  for (const auto& [name, value] : headers)
    core.addHeader(name, value);
  // No form content type, no compression.
  bool signsContentType =
      std::any_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "content-type"; });
  if (!signsContentType)
    core.omitHeader("Content-Type");
  core.addHeader("User-Agent", "vouchctl-s3");
  core.setHTTPVersion(RequestCore::HTTPVersion::http1_1);
  // The session token, the signatures and the file stay on the machine when the endpoint is on it:
  // no proxy of the environment sees them.
  if (addressing.endpoint.pathStyle && isLoopbackHost(addressing.endpoint.host))
    core.bypassProxies();
  if (isLocalhostName(addressing.endpoint.host))
    core.pinLocalhost(addressing.endpoint.port);
  core.verifyPeers(settings_.trust, settings_.caBundle);
  // The timeout is time without progress, not the length of a request: with parts in flight side by side a
  // whole part may take far longer than that on a slow link while bytes keep moving.
  core.endWhenNothingMoves(loop_, settings_.timeout);
  core.limitConnecting(settings_.timeout);
  if (transfer->hasBody) {
    // The body callback borrows the transfer, which owns the core and is kept alive by active_
    // while the request runs.
    Transfer* body = transfer.get();
    core.setUpload(
        transfer->method, transfer->bodyLength,
        [body](char* buffer, std::size_t size, std::uint64_t offset) { return readBody(*body, buffer, size, offset); });
  } else {
    core.setMethod(transfer->method);
  }
  // Registered before the request joins the loop, because finished() ignores a transfer it does
  // not find here.
  active_[transfer.get()] = transfer;
  if (!core.addTo(loop_, [this, transfer](TransportResult result) { finished(transfer, result); })) {
    active_.erase(transfer.get());
    transfer->releaseHandle();
    complete(transfer, std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not start a request.")));
  }
}

void Transfers::finished(const std::shared_ptr<Transfer>& transfer, TransportResult result) {
  // A transfer that cancel() or failAll() already took out must not be completed again.
  if (active_.erase(transfer.get()) == 0)
    return;
  RequestCore& core = *transfer->core;
  // Status, body and headers are taken over now because releaseHandle() below destroys the core
  // that holds them.
  transfer->status = core.status();
  transfer->replyBody = std::move(core.replyBody());
  transfer->replyHeaders = core.replyHeaders();

  std::exception_ptr error;
  FailureClass failure;
  // Local causes are tested first, so that a file that could not be read is not reported as a
  // network problem. Both leave `failure` at its default, which means no retry.
  if (core.ranOutOfMemory()) {
    error = outOfMemoryError();
  } else if (core.bodyError()) {
    error = core.bodyError();
  } else if (!result.succeeded()) {
    std::string detail = core.errorText(result).reason;
    if (core.stalled())
      detail = "Nothing was sent or received for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.timeout).count()) +
               " seconds.";
    error = std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not reach S3: " + detail));
    failure = RetryPolicy::ofTransportFailure(result.failure());
  } else {
    auto reply = parseXmlReply(transfer->replyBody);
    // S3 can answer 200 and still report a failure in the body, as it may when completing a
    // multipart upload. Such a reply is an error too, and with a status of 200 only its code can
    // make it retryable, for example SlowDown.
    bool errorReply = reply && reply->rootName == "Error";
    if (transfer->status < 200 || transfer->status >= 300 || errorReply) {
      S3Error replied = replyError(*transfer, reply);
      failure = RetryPolicy::ofErrorReply(replied.httpStatus, replied.code);
      error = std::make_exception_ptr(std::move(replied));
    }
  }
  // Released before any wait, so that the signed headers and the request's memory are not held
  // during the back-off.
  transfer->releaseHandle();
  // With a maximum of 3, failed attempts 1 and 2 may be followed by another, and a failure of
  // attempt 3 is final.
  if (error && failure.retry == Retry::yes && policy_.allowsAnother(transfer->attempt)) {
    // Rounded up to whole milliseconds, so the wait is never shorter than the policy's: 0.3 ms
    // becomes 1 ms.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(policy_.delay(transfer->attempt, failure.backoff));
    auto timer = loop_.after(wait, [this, transfer] {
      // The entry goes first, so that a later cancel() does not find a timer that has already
      // fired.
      retries_.erase(transfer.get());
      start(transfer);
    });
    retries_[transfer.get()] = {timer, transfer};
    return;
  }
  complete(transfer, error);
}

void Transfers::complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  // Null on success, which also overwrites an error left by an earlier use.
  transfer->error = std::move(error);
  // Moved out before the call so that it runs at most once, and cleared explicitly because a
  // moved-from std::function has an unspecified state. Whatever the callback captured is let go
  // when this function returns.
  auto onDone = std::move(transfer->onDone);
  transfer->onDone = nullptr;
  if (onDone)
    onDone(*transfer);
}

// Works in any state: a running request leaves the loop, a waiting one loses its timer, and for
// one that is neither only the handle and the callback are dropped.
void Transfers::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (active_.erase(transfer.get()) > 0 && transfer->core)
    transfer->core->removeFrom(loop_);
  transfer->releaseHandle();
  if (auto waiting = retries_.find(transfer.get()); waiting != retries_.end()) {
    loop_.cancel(waiting->second.first);
    retries_.erase(waiting);
  }
  transfer->onDone = nullptr;
}

void Transfers::failAll(const std::exception_ptr& error) {
  // The callbacks run by complete() may call start() or cancel(), which change the member maps;
  // looping over a local copy keeps the iterators valid. A request that a callback starts goes
  // into the emptied active_ and is not failed by this loop.
  auto running = std::move(active_);
  active_.clear();
  for (auto& [key, transfer] : running) {
    if (transfer->core)
      transfer->core->removeFrom(loop_);
    transfer->releaseHandle();
    complete(transfer, error);
  }
  // Waiting transfers have no core left, as finished() released it; only their timer has to be
  // cancelled before they complete.
  auto waiting = std::move(retries_);
  retries_.clear();
  for (auto& [key, entry] : waiting) {
    loop_.cancel(entry.first);
    complete(entry.second, error);
  }
}

}  // namespace vouchctl::platform::s3

#include "s3/s3_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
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

std::string lower(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) try {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->replyBody.size() < maxReplyBytes)
    transfer->replyBody.append(data, std::min(bytes, maxReplyBytes - transfer->replyBody.size()));
  return bytes;
} catch (const std::bad_alloc&) {
  static_cast<Transfer*>(user)->localError = outOfMemoryError();
  return 0;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) try {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->replyHeaders.clear();  // a new response (after an interim one)
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos)
    return bytes;
  std::string name = lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  auto begin = value.find_first_not_of(" \t");
  auto end = value.find_last_not_of(" \t\r\n");
  value = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
  transfer->replyHeaders[name] = value;
  return bytes;
} catch (const std::bad_alloc&) {
  static_cast<Transfer*>(user)->localError = outOfMemoryError();
  return 0;
}

size_t readCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::uint64_t left = transfer->bodyLength - transfer->readPosition;
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (wanted == 0)
    return 0;
  if (transfer->memoryBody) {
    std::memcpy(buffer, transfer->memoryBody->data() + transfer->readPosition, wanted);
    transfer->readPosition += wanted;
    return wanted;
  }
  std::string reason;
  try {
    std::size_t n = readAt(*transfer->file, buffer, wanted, transfer->fileOffset + transfer->readPosition, {});
    if (n > 0) {
      transfer->readPosition += n;
      return n;
    }
    reason = "the file became shorter while it was uploaded";
  } catch (const FileError& error) {
    reason = std::strerror(error.errorCode);
  } catch (const std::bad_alloc&) {
    transfer->localError = outOfMemoryError();
    return CURL_READFUNC_ABORT;
  }
  try {
    transfer->localError =
        std::make_exception_ptr(S3Error(S3Error::Kind::file, "Could not read the file to upload: " + reason));
  } catch (const std::bad_alloc&) {
    transfer->localError = outOfMemoryError();
  }
  return CURL_READFUNC_ABORT;
}

int seekCallback(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->bodyLength)
    return CURL_SEEKFUNC_CANTSEEK;
  transfer->readPosition = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs once the connection is chosen, new or reused, before the request goes out on it.
int connectionCallback(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->socket = transfer->connections->find(localIp, localPort, peerIp, peerPort);
  transfer->acknowledgedBytes = transfer->connections->acknowledgedBytes(transfer->socket);
  return CURL_PREREQFUNC_OK;
}

// Whether the peer acknowledged bytes since the last look: a body handed to the socket may still
// drain for long from its send buffer.
bool peerTookMore(Transfer& transfer) {
  auto acknowledged = transfer.connections->acknowledgedBytes(transfer.socket);
  if (!acknowledged || acknowledged == transfer.acknowledgedBytes)
    return false;
  transfer.acknowledgedBytes = acknowledged;
  return true;
}

int progressCallback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
  // libcurl calls this about once a second even while nothing moves.
  auto moved = sent + static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0));
  auto now = Clock::now();
  if (moved != transfer->movedBytes) {
    transfer->movedBytes = moved;
    transfer->lastMoved = now;
  } else if (peerTookMore(*transfer)) {
    transfer->lastMoved = now;
  } else if (now - transfer->lastMoved >= transfer->idleLimit) {
    transfer->stalled = true;
    return 1;  // aborts the request
  }
  transfer->sentBytes = sent;
  return 0;
}

CURLcode sslContextCallback(CURL*, void* sslContext, void* user) {
  // Adds the bundle to the trust store curl has already loaded.
  auto* bundle = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store || X509_STORE_load_file(store, bundle->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The error of an S3 error reply: "S3 replied with status 403, AccessDenied: Access Denied (request ID …)".
S3Error replyError(const Transfer& transfer, const std::optional<XmlReply>& reply) {
  std::string s3Code = reply ? reply->field("Code").value_or("") : "";
  std::string message = reply ? reply->field("Message").value_or("") : "";
  std::string requestId = reply ? reply->field("RequestId").value_or("") : "";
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
  return S3Error(S3Error::Kind::service, text, static_cast<int>(transfer.status), s3Code, message, requestId);
}

}  // namespace

std::exception_ptr outOfMemoryError() {
  return std::make_exception_ptr(S3Error(S3Error::Kind::transport, "There is not enough memory for the upload."));
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

void Transfer::releaseHandle() {
  if (easy)
    curl_easy_cleanup(easy);
  easy = nullptr;
  for (curl_slist* item = headerList; item; item = item->next)
    secureErase(item->data, std::strlen(item->data));
  if (headerList)
    curl_slist_free_all(headerList);
  headerList = nullptr;
}

std::optional<std::string> Transfer::replyHeader(const std::string& name) const {
  auto it = replyHeaders.find(name);
  if (it == replyHeaders.end())
    return std::nullopt;
  return it->second;
}

Transfers::Transfers(CurlLoop& loop, TransferSettings settings, RetryPolicy policy)
    : loop_(loop), settings_(std::move(settings)), policy_(std::move(policy)) {
  const Endpoint& endpoint = settings_.addressing.endpoint;
  if (isLocalhostName(endpoint.host))
    localhostResolve_ = curl_slist_append(nullptr, localhostPin(endpoint.port).c_str());
}

Transfers::~Transfers() {
  if (localhostResolve_)
    curl_slist_free_all(localhostResolve_);
}

void Transfers::start(const std::shared_ptr<Transfer>& transfer) {
  try {
    startAttempt(transfer);
  } catch (const std::bad_alloc&) {
    if (transfer->easy && active_.erase(transfer.get()) > 0)
      loop_.remove(transfer->easy);
    transfer->releaseHandle();
    complete(transfer, outOfMemoryError());
  }
}

void Transfers::startAttempt(const std::shared_ptr<Transfer>& transfer) {
  transfer->releaseHandle();
  transfer->attempt += 1;
  transfer->readPosition = 0;
  transfer->sentBytes = 0;
  transfer->replyBody.clear();
  transfer->replyHeaders.clear();
  transfer->localError = nullptr;
  transfer->status = 0;
  transfer->errorBuffer[0] = 0;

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
    headers = signedHeaders(signing, settings_.credentials, addressing.region, std::time(nullptr));
  } catch (...) {
    complete(transfer, std::current_exception());
    return;
  }

  std::string url = addressing.endpoint.scheme + "://" + signing.host + signing.canonicalPath;
  std::string query = canonicalQueryString(transfer->query);
  if (!query.empty())
    url += "?" + query;

  CURL* easy = curl_easy_init();
  if (!easy) {
    complete(transfer, std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not create a request.")));
    return;
  }
  transfer->easy = easy;
  for (const auto& [name, value] : headers)
    transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
  // No 100-continue round trip, no form content type, no compression.
  transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
  bool signsContentType =
      std::any_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "content-type"; });
  if (!signsContentType)
    transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
  transfer->headerList = curl_slist_append(transfer->headerList, "User-Agent: vouchctl-s3");

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The session token, the signatures and the file stay on the machine when the endpoint is on it:
  // no proxy of the environment sees them.
  if (addressing.endpoint.pathStyle && isLoopbackHost(addressing.endpoint.host))
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (localhostResolve_)
    curl_easy_setopt(easy, CURLOPT_RESOLVE, localhostResolve_);
  settings_.trust.apply(easy);
  if (!settings_.caBundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &settings_.caBundle);
  }
  // The timeout is time without progress (see progressCallback), not the length of a request: with parts in
  // flight side by side a whole part may take far longer than that on a slow link while bytes keep moving.
  transfer->idleLimit = settings_.timeout;
  transfer->lastMoved = Clock::now();
  transfer->movedBytes = 0;
  transfer->connections = &loop_.connections();
  transfer->socket = CURL_SOCKET_BAD;
  transfer->acknowledgedBytes = std::nullopt;
  transfer->stalled = false;
  loop_.connections().track(easy);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, connectionCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::clamp<long long>(settings_.timeout.count(), 1, 0x7fffffff)));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  if (transfer->hasBody) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer->bodyLength));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekCallback);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    if (transfer->method != "PUT")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
  } else if (transfer->method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (transfer->method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
  }
  active_[transfer.get()] = transfer;
  if (!loop_.add(easy, [this, transfer](CURLcode code) { finished(transfer, code); })) {
    active_.erase(transfer.get());
    transfer->releaseHandle();
    complete(transfer, std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not start a request.")));
  }
}

void Transfers::finished(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
  if (active_.erase(transfer.get()) == 0)
    return;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);

  std::exception_ptr error;
  FailureClass failure;
  if (transfer->localError) {
    error = transfer->localError;
  } else if (code != CURLE_OK) {
    std::string detail = transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(code);
    if (transfer->stalled)
      detail = "Nothing was sent or received for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(transfer->idleLimit).count()) +
               " seconds.";
    error = std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not reach S3: " + detail));
    failure = RetryPolicy::ofTransportFailure(code);
  } else {
    auto reply = parseXmlReply(transfer->replyBody);
    bool errorReply = reply && reply->rootName == "Error";
    if (transfer->status < 200 || transfer->status >= 300 || errorReply) {
      S3Error replied = replyError(*transfer, reply);
      failure = RetryPolicy::ofErrorReply(replied.httpStatus, replied.code);
      error = std::make_exception_ptr(std::move(replied));
    }
  }
  transfer->releaseHandle();
  if (error && failure.retry == Retry::yes && policy_.allowsAnother(transfer->attempt)) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(policy_.delay(transfer->attempt, failure.backoff));
    auto timer = loop_.after(wait, [this, transfer] {
      retries_.erase(transfer.get());
      start(transfer);
    });
    retries_[transfer.get()] = {timer, transfer};
    return;
  }
  complete(transfer, error);
}

void Transfers::complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  transfer->error = std::move(error);
  auto onDone = std::move(transfer->onDone);
  transfer->onDone = nullptr;
  if (onDone)
    onDone(*transfer);
}

void Transfers::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (active_.erase(transfer.get()) > 0 && transfer->easy)
    loop_.remove(transfer->easy);
  transfer->releaseHandle();
  if (auto waiting = retries_.find(transfer.get()); waiting != retries_.end()) {
    loop_.cancel(waiting->second.first);
    retries_.erase(waiting);
  }
  transfer->onDone = nullptr;
}

void Transfers::failAll(const std::exception_ptr& error) {
  auto running = std::move(active_);
  active_.clear();
  for (auto& [key, transfer] : running) {
    loop_.remove(transfer->easy);
    transfer->releaseHandle();
    complete(transfer, error);
  }
  auto waiting = std::move(retries_);
  retries_.clear();
  for (auto& [key, entry] : waiting) {
    loop_.cancel(entry.first);
    complete(entry.second, error);
  }
}

}  // namespace vouchctl::platform::s3

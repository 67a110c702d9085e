/*
 * Uploads objects to S3 over libcurl, in one PUT or in parts, from one loop thread per client.
 * Callers build a request or an operation, post it to the loop as a task and get a future; from
 * then on the loop thread alone changes requests, retries and operations, so that state has no
 * lock. A request goes from start through libcurl to finished, which queues another attempt or
 * settles it through complete. A multipart operation hashes parts on worker threads that post
 * their digests back, sends them, and completes the upload once the last part is in.
 */
#include "platform/s3/s3_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "platform/crypto.h"
#include "platform/s3/s3_endpoint.h"
#include "platform/s3/s3_xml.h"
#include "platform/tls_trust.h"
#include "platform/url.h"

namespace vouchctl::platform::s3 {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t maxReplyBytes = 1 << 20;  // error and multipart replies are small
constexpr std::uint64_t maxPartCount = 10000;
constexpr auto progressInterval = std::chrono::milliseconds(100);
constexpr std::size_t hashBufferSize = 1 << 20;

std::string lower(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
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

// The open file shared by the requests that read it.
using File = const FileDescriptor;

// Names the SDKs treat as throttling or transient, retried like 5xx replies.
bool isRetryableCode(const std::string& code) {
  static const std::set<std::string> codes = {"Throttling",
                                              "ThrottlingException",
                                              "ThrottledException",
                                              "RequestThrottledException",
                                              "TooManyRequestsException",
                                              "ProvisionedThroughputExceededException",
                                              "TransactionInProgressException",
                                              "RequestLimitExceeded",
                                              "BandwidthLimitExceeded",
                                              "LimitExceededException",
                                              "RequestThrottled",
                                              "SlowDown",
                                              "PriorRequestNotComplete",
                                              "EC2ThrottledException",
                                              "RequestTimeout",
                                              "RequestTimeoutException"};
  return codes.count(code) > 0;
}

// Decides which back-off base applies, not whether to retry. Status 429 counts with whatever code;
// otherwise the code must be in the list above and not name a timeout: SlowDown gives true,
// RequestTimeout gives false although it is retried.
bool isThrottlingCode(const std::string& code, int status) {
  return status == 429 || (isRetryableCode(code) && code.find("Timeout") == std::string::npos);
}

// One HTTP request, signed again for every attempt.
struct Transfer {
  std::string method;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  Headers extraHeaders;  // signed
  std::string payloadSha256Hex;
  // Body: from memory, from a file range, or none.
  std::shared_ptr<const std::string> memoryBody;
  std::shared_ptr<File> file;
  std::uint64_t fileOffset = 0;
  std::uint64_t bodyLength = 0;
  bool hasBody = false;

  int attempt = 0;
  std::function<void(Transfer&)> onDone;      // on the loop thread, once
  std::function<void(std::uint64_t)> onSent;  // bytes of the body sent so far in this attempt

  // The attempt in flight.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::uint64_t readPosition = 0;
  std::uint64_t sentBytes = 0;
  // libcurl writes into this array for as long as the handle exists, so the Transfer must outlive
  // its handle: active holds a reference meanwhile, and the destructor releases the handle before
  // the members go.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string replyBody;
  std::map<std::string, std::string> replyHeaders;  // lower-case names
  std::exception_ptr localError;                    // a file problem found while sending
  // Time without progress: the attempt ends once no byte moved either way for idleLimit.
  Clock::duration idleLimit{};
  Clock::time_point lastMoved;
  std::uint64_t movedBytes = 0;
  bool stalled = false;

  // The outcome of the last attempt.
  long status = 0;
  std::exception_ptr error;  // set when the request failed for good

  // Can be called again without effect, since it nulls what it frees. The handle goes before the
  // list because libcurl does not copy the header lines. A handle that is still in the multi
  // handle has to be removed from it first, as finished and cancel do.
  void releaseHandle() {
    if (easy)
      curl_easy_cleanup(easy);
    easy = nullptr;
    // The lines hold the session token and the signature.
    for (curl_slist* item = headerList; item; item = item->next)
      secureErase(item->data, std::strlen(item->data));
    if (headerList)
      curl_slist_free_all(headerList);
    headerList = nullptr;
  }
  ~Transfer() { releaseHandle(); }

  std::optional<std::string> replyHeader(const std::string& name) const {
    auto it = replyHeaders.find(name);
    if (it == replyHeaders.end())
      return std::nullopt;
    return it->second;
  }
};

// No exception may cross libcurl's C frames: running out of memory in a
// callback ends the request with a local error instead.
std::exception_ptr outOfMemoryError() {
  return std::make_exception_ptr(S3Error(S3Error::Kind::transport, "There is not enough memory for the upload."));
}

// Keeps at most maxReplyBytes but reports the whole chunk as taken, because libcurl treats a
// smaller count as a write error and ends the request. With 1048570 bytes held, a chunk of 100
// adds 6. Running out of memory uses that rule and returns 0 to stop the request.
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

// libcurl passes one header line at a time, not null-terminated, hence the explicit length. An
// ETag line is stored under etag with the blanks and line end cut off but its quotes kept; a name
// that comes twice keeps the last value.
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

// Hands libcurl the next piece of the body and returns 0 at its end. It may return less than asked
// for, since libcurl calls again for the rest; readPosition moves by what was delivered.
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
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so several parts and
    // the hashing threads can read the same open file at once.
    ssize_t n = ::pread(transfer->file->get(), buffer, wanted,
                        static_cast<off_t>(transfer->fileOffset + transfer->readPosition));
    if (n < 0 && errno == EINTR)
      continue;
    // wanted is above zero here, so a count of 0 means the file ends before the range whose length
    // was already announced to S3. The error is a local one, which finished does not retry.
    if (n <= 0) {
      std::string reason = n == 0 ? "the file became shorter while it was uploaded" : std::strerror(errno);
      transfer->localError =
          std::make_exception_ptr(S3Error(S3Error::Kind::file, "Could not read the file to upload: " + reason));
      return CURL_READFUNC_ABORT;
    }
    transfer->readPosition += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

// libcurl calls this to rewind the body when it has to send it again within one attempt, for
// instance after a reused connection turned out to be dead. The offset counts from the start of
// the body, not of the file; an offset equal to the length is accepted and means the end.
int seekCallback(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->bodyLength)
    return CURL_SEEKFUNC_CANTSEEK;
  transfer->readPosition = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int progressCallback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
  // libcurl calls this about once a second even while nothing moves.
  auto moved = sent + static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0));
  auto now = Clock::now();
  // Each change of the sum restarts the idle clock. With an idleLimit of 60 seconds and the last
  // change at second 10, the first call at or after second 70 sets stalled; finished then words
  // the error accordingly and can still retry the request.
  if (moved != transfer->movedBytes) {
    transfer->movedBytes = moved;
    transfer->lastMoved = now;
  } else if (now - transfer->lastMoved >= transfer->idleLimit) {
    transfer->stalled = true;
    return 1;  // aborts the request
  }
  if (sent != transfer->sentBytes) {
    transfer->sentBytes = sent;
    try {
      if (transfer->onSent)
        transfer->onSent(sent);
    } catch (...) {
      transfer->localError = std::current_exception();
      return 1;  // aborts the request
    }
  }
  return 0;
}

CURLcode sslContextCallback(CURL*, void* sslContext, void* user) {
  // Adds the bundle to the trust store curl has already loaded.
  auto* bundle = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // A bundle that cannot be loaded fails the request with a code that finished does not retry.
  if (!store || X509_STORE_load_file(store, bundle->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// A small pool of threads that hash parts ahead of their upload.
class HashPool {
public:
  explicit HashPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      workers_.emplace_back([this] { run(); });
  }
  // Jobs still queued are dropped, because run checks stopping_ before it takes one; a job already
  // running is waited for, and calling cancel first keeps that wait short. This must not run on
  // one of the workers, which would then join itself.
  ~HashPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      worker.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Jobs check this to end early.
  const std::atomic<bool>& cancelled() const { return cancelled_; }
  void cancel() { cancelled_ = true; }

private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

// The base class is built first, so exceptionText still sees the parameter before it is moved into
// the member of the same name.
AbortedUploadError::AbortedUploadError(MultipartResumeState state, std::exception_ptr underlying)
    : std::runtime_error("The multipart upload stopped: " + exceptionText(underlying)), resumeState(std::move(state)),
      underlying(std::move(underlying)) {}

struct MultipartOperation;

// configuration and endpoint are filled in before the loop thread starts and not written
// afterwards, which lets endpointDescription read them from the caller's thread.
struct S3Client::Impl {
  ClientConfiguration configuration;
  Endpoint endpoint;
  TLSTrust trust = TLSTrust::fromEnvironment();
  std::string caBundle;
  curl_slist* localhostResolve = nullptr;  // pins an endpoint named "localhost"

  CURLM* multi = nullptr;
  std::thread loop;
  std::mutex postedMutex;
  std::vector<std::function<void()>> posted;
  bool stopping = false;  // guarded by postedMutex
  bool shutDown = false;  // caller's side

  // Loop-thread state.
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  std::multimap<Clock::time_point, std::shared_ptr<Transfer>> retries;
  std::set<std::shared_ptr<MultipartOperation>> operations;
  std::mt19937_64 random{std::random_device{}()};

  explicit Impl(ClientConfiguration config);
  ~Impl();

  // Can be called from any thread. The wakeup also counts when the loop is not waiting yet: the
  // next poll then returns at once, so a task posted just before it is not left until the timeout.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(postedMutex);
      posted.push_back(std::move(task));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  // One round of the loop; false once the client is shutting down.
  bool runRound();
  // Fails every operation and request that still runs with `error`.
  void failEverything(std::exception_ptr error);
  // Starts the next attempt of the request, or completes it with the reason it cannot start.
  void start(const std::shared_ptr<Transfer>& transfer);
  void startAttempt(const std::shared_ptr<Transfer>& transfer);
  void finished(CURL* easy, CURLcode code);
  void complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
  void cancel(const std::shared_ptr<Transfer>& transfer);
  Clock::duration backoff(int retry, bool throttling);

  std::string host(const std::string& bucket) const;
  std::string canonicalPath(const std::string& bucket, const std::string& key) const;
};

static std::once_flag curlInit;

S3Client::Impl::Impl(ClientConfiguration config) : configuration(std::move(config)) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto chosen = endpointOverride())
    endpoint = *chosen;
  else
    endpoint.scheme = "https";
  if (const char* bundle = std::getenv("AWS_CA_BUNDLE"); bundle && *bundle)
    caBundle = bundle;
  multi = curl_multi_init();
  if (!multi)
    throw S3Error(S3Error::Kind::transport, "Could not create the HTTP client.");
  // Requests use HTTP/1.1, one at a time per connection, so parts sent side by side need a
  // connection each; the extra one leaves room for a request beside them. With 4 concurrent parts
  // the limit is 5.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(configuration.maxConcurrentParts + 1));
  if (isLocalhostName(endpoint.host))
    localhostResolve = curl_slist_append(nullptr, localhostPin(endpoint.port).c_str());
  // Started last, because run uses the multi handle and the settings from its first round on.
  loop = std::thread([this] { run(); });
}

S3Client::Impl::~Impl() {
  if (multi)
    curl_multi_cleanup(multi);
  if (localhostResolve)
    curl_slist_free_all(localhostResolve);
}

// Says whether the bucket can be a label of the host name: 3 to 63 lower-case letters, digits and
// hyphens, with no hyphen at either end. Dots are turned down too, since a name like a.b would add
// a level that the wildcard certificate of S3 does not cover.
static bool isDNSCompatibleBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63)
    return false;
  for (char c : bucket)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

// Must choose the same style as canonicalPath: the bucket is either in the host name here or in
// the path there. Without an endpoint override or acceleration, bucket photos becomes the first
// label of the regional host, while my.photos leaves the plain regional host and goes into the
// path.
std::string S3Client::Impl::host(const std::string& bucket) const {
  if (endpoint.pathStyle)
    return endpoint.authority;
  if (configuration.useAccelerateEndpoint)
    return bucket + ".s3-accelerate.amazonaws.com";
  std::string regional = "s3." + configuration.region + ".amazonaws.com";
  return isDNSCompatibleBucket(bucket) ? bucket + "." + regional : regional;
}

std::string S3Client::Impl::canonicalPath(const std::string& bucket, const std::string& key) const {
  std::string objectPath = "/" + uriEncode(key, true);
  bool pathStyle = endpoint.pathStyle || (!configuration.useAccelerateEndpoint && !isDNSCompatibleBucket(bucket));
  if (!pathStyle)
    return objectPath;
  return endpoint.basePath + "/" + uriEncode(bucket, false) + objectPath;
}

Clock::duration S3Client::Impl::backoff(int retry, bool throttling) {
  // Exponential back-off with full jitter, capped at 20 seconds, as the AWS
  // SDKs' standard retry mode does (throttling starts from a larger base).
  double base = throttling ? 0.5 : 0.1;
  // The exponent is the number of attempts made. After the first the ceiling is 0.1 * 2 = 0.2
  // seconds, or 1 second when throttled; after a throttled sixth it is 0.5 * 64 = 32, cut to 20.
  // The wait is drawn evenly between 0 and that ceiling. Limiting the shift to 20 keeps it inside
  // the integer.
  double ceiling = std::min(20.0, base * static_cast<double>(1ULL << std::min(retry, 20)));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(jitter(random) * ceiling));
}

// May settle the request before it returns: when an attempt cannot be set up, complete calls
// onDone from within this call. Callers therefore first store what onDone looks at, as sendPart
// does with inFlight.
void S3Client::Impl::start(const std::shared_ptr<Transfer>& transfer) {
  try {
    startAttempt(transfer);
  } catch (const std::bad_alloc&) {
    if (transfer->easy && active.erase(transfer->easy) > 0)
      curl_multi_remove_handle(multi, transfer->easy);
    transfer->releaseHandle();
    complete(transfer, outOfMemoryError());
  }
}

void S3Client::Impl::startAttempt(const std::shared_ptr<Transfer>& transfer) {
  transfer->releaseHandle();
  transfer->attempt += 1;
  transfer->readPosition = 0;
  transfer->sentBytes = 0;
  transfer->replyBody.clear();
  transfer->replyHeaders.clear();
  transfer->localError = nullptr;
  transfer->status = 0;
  transfer->errorBuffer[0] = 0;
  if (transfer->onSent)
    transfer->onSent(0);

  SigningRequest signing;
  signing.method = transfer->method;
  signing.host = host(transfer->bucket);
  signing.canonicalPath = canonicalPath(transfer->bucket, transfer->key);
  signing.query = transfer->query;
  signing.headers = transfer->extraHeaders;
  signing.payloadSha256Hex = transfer->payloadSha256Hex;
  Headers headers;
  try {
    // The signature carries the time of signing, and S3 refuses one that is too old, so a retry
    // cannot reuse the earlier headers. A failure to sign ends the request without a retry.
    headers = signedHeaders(signing, configuration.credentials, configuration.region, std::time(nullptr));
  } catch (...) {
    complete(transfer, std::current_exception());
    return;
  }

  // Built from the same host, path and query that were signed; if one of them were encoded
  // differently here, S3 would refuse the signature.
  std::string url = endpoint.scheme + "://" + signing.host + signing.canonicalPath;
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
  // The signature covers the host, so a redirect to another one could not be followed with these
  // headers; finished turns a 3xx status into an error.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The session token, the signatures and the file stay on the machine when the endpoint is on it:
  // no proxy of the environment sees them.
  if (endpoint.pathStyle && isLoopbackHost(endpoint.host))
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (localhostResolve)
    curl_easy_setopt(easy, CURLOPT_RESOLVE, localhostResolve);
  trust.apply(easy);
  if (!caBundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &caBundle);
  }
  // The timeout is time without progress (see progressCallback), not the length of a request: with parts in
  // flight side by side a whole part may take far longer than that on a slow link while bytes keep moving.
  transfer->idleLimit = configuration.timeout;
  transfer->lastMoved = Clock::now();
  transfer->movedBytes = 0;
  transfer->stalled = false;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::clamp<long long>(configuration.timeout.count(), 1, 0x7fffffff)));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  // The callbacks get a bare pointer to the request. It stays valid because active holds a
  // reference for as long as the handle is running.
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
    // CURLOPT_UPLOAD implies PUT; the POST that completes an upload has a body too and needs its
    // method named.
    if (transfer->method != "PUT")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
  } else if (transfer->method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (transfer->method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
  }
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    transfer->releaseHandle();
    complete(transfer, std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not start a request.")));
    return;
  }
  active[easy] = transfer;
}

// Sorts the outcome by precedence: a local error first, then a failure inside libcurl, then the
// reply from S3. Only the last two can lead to a retry.
void S3Client::Impl::finished(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end())
    return;
  std::shared_ptr<Transfer> transfer = it->second;
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->status);

  std::exception_ptr error;
  bool retryable = false, throttling = false;
  // When a callback stops the transfer, libcurl's own code says only that it was stopped; the
  // local error has the real cause.
  if (transfer->localError) {
    error = transfer->localError;
  } else if (code != CURLE_OK) {
    std::string detail = transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(code);
    if (transfer->stalled)
      detail = "Nothing was sent or received for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(transfer->idleLimit).count()) +
               " seconds.";
    error = std::make_exception_ptr(S3Error(S3Error::Kind::transport, "Could not reach S3: " + detail));
    // Certificate problems and bad URLs do not get better by retrying.
    retryable = code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CACERT_BADFILE &&
                code != CURLE_URL_MALFORMAT && code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_SSL_CERTPROBLEM;
  } else {
    // The body is parsed for a 2xx status too: S3 can answer the request that completes an upload
    // with 200 and still send an Error document.
    auto reply = parseXmlReply(transfer->replyBody);
    bool errorReply = reply && reply->rootName == "Error";
    if (transfer->status < 200 || transfer->status >= 300 || errorReply) {
      std::string s3Code = reply ? reply->field("Code").value_or("") : "";
      std::string message = reply ? reply->field("Message").value_or("") : "";
      std::string requestId = reply ? reply->field("RequestId").value_or("") : "";
      if (requestId.empty())
        requestId = transfer->replyHeader("x-amz-request-id").value_or("");
      std::string text = "S3 replied with status " + std::to_string(transfer->status);
      if (!s3Code.empty())
        text += ", " + s3Code;
      if (!message.empty())
        text += ": " + message;
      if (!requestId.empty())
        text += " (request ID " + requestId + ")";
      error = std::make_exception_ptr(
          S3Error(S3Error::Kind::service, text, static_cast<int>(transfer->status), s3Code, message, requestId));
      // For example, 503 with SlowDown is retried from the throttling base, 500 with InternalError
      // from the smaller one, 400 with RequestTimeout is retried because of its code, and 403 with
      // AccessDenied fails at once.
      retryable = transfer->status >= 500 || transfer->status == 429 || isRetryableCode(s3Code);
      throttling = isThrottlingCode(s3Code, static_cast<int>(transfer->status));
    }
  }
  transfer->releaseHandle();
  // With maxAttempts at 3, the first and second failure are queued and the third is final. onDone
  // is not called in between.
  if (error && retryable && transfer->attempt < configuration.maxAttempts) {
    retries.emplace(Clock::now() + backoff(transfer->attempt, throttling), transfer);
    return;
  }
  complete(transfer, error);
}

// Settles a request for good; a null error means success. onDone is moved to a local first because
// it may lead to cancel on this same request, which clears the member, and a closure must not be
// destroyed while it runs. Clearing the handlers also drops the references they hold to the
// operation.
void S3Client::Impl::complete(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  transfer->error = std::move(error);
  auto onDone = std::move(transfer->onDone);
  transfer->onDone = nullptr;
  transfer->onSent = nullptr;
  if (onDone)
    onDone(*transfer);
}

// Drops a request without calling its onDone, whether it is in flight, waiting for a retry or
// already over. Afterwards neither finished nor the retry queue can reach it.
void S3Client::Impl::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->easy) {
    curl_multi_remove_handle(multi, transfer->easy);
    active.erase(transfer->easy);
    transfer->releaseHandle();
  }
  for (auto it = retries.begin(); it != retries.end();) {
    it = it->second == transfer ? retries.erase(it) : std::next(it);
  }
  transfer->onDone = nullptr;
  transfer->onSent = nullptr;
}

// A multipart upload in progress on the loop thread.
struct MultipartOperation : std::enable_shared_from_this<MultipartOperation> {
  S3Client::Impl* impl = nullptr;
  MultipartResumeState state;
  std::uint64_t partSize = 0;
  std::shared_ptr<File> file;
  std::uint64_t fileSize = 0;
  std::uint64_t partCount = 0;
  ProgressHandler progress;
  std::function<void()> beforeComplete;
  Promise<CompleteMultipartUploadOutput> promise;
  std::unique_ptr<HashPool> pool;

  struct ReadyPart {
    std::uint64_t number;
    std::string md5Base64;
    std::string sha256Hex;
  };
  std::deque<std::uint64_t> toHash;
  std::deque<ReadyPart> ready;
  unsigned hashing = 0;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> inFlight;
  std::set<std::uint64_t> done;
  std::uint64_t completedBytes = 0;
  std::shared_ptr<Transfer> completeRequest;
  bool finished = false;
  Clock::time_point lastReport{};

  // Part numbers start at 1. With a part size of 8 and a file of 20 bytes, part 3 begins at 16 and
  // is min(8, 20 - 16) = 4 long. A number above partCount could make the subtraction in lengthOf
  // wrap around, so the range has to be checked before.
  std::uint64_t offsetOf(std::uint64_t number) const { return (number - 1) * partSize; }
  std::uint64_t lengthOf(std::uint64_t number) const { return std::min(partSize, fileSize - offsetOf(number)); }

  void begin(bool create) {
    if (create) {
      auto transfer = std::make_shared<Transfer>();
      transfer->method = "POST";
      transfer->bucket = state.createRequest.bucket;
      transfer->key = state.createRequest.key;
      transfer->query = {{"uploads", ""}};
      transfer->payloadSha256Hex = hexEncode(sha256(""));
      auto self = shared_from_this();
      transfer->onDone = [self](Transfer& t) { self->created(t); };
      impl->start(transfer);
    } else {
      startParts();
    }
  }

  void created(Transfer& transfer) {
    if (finished)
      return;
    // Nothing can be resumed without an upload ID, so the errors in this method reach the caller
    // as they are and not as AbortedUploadError.
    if (transfer.error)
      return fail(transfer.error, false);
    auto reply = parseXmlReply(transfer.replyBody);
    auto uploadId = reply ? reply->field("UploadId") : std::nullopt;
    if (!uploadId || uploadId->empty())
      return fail(std::make_exception_ptr(S3Error(S3Error::Kind::service, "S3 did not return a multipart upload ID.")),
                  false);
    state.uploadId = *uploadId;
    startParts();
  }

  void startParts() {
    for (const auto& part : state.completedParts) {
      auto number = static_cast<std::uint64_t>(part.partNumber);
      // A part counts as done only if its number lies in 1 to partCount, and only once. The range
      // test comes first because lengthOf depends on it.
      if (number >= 1 && number <= partCount && done.insert(number).second)
        completedBytes += lengthOf(number);
    }
    for (std::uint64_t number = 1; number <= partCount; ++number)
      if (!done.count(number))
        toHash.push_back(number);
    pool = std::make_unique<HashPool>(std::max(1u, impl->configuration.maxConcurrentParts));
    // The progress handler may throw here, which ends the operation and destroys the pool just
    // made; hence the check before schedule.
    report(true);
    if (!finished)
      schedule();
  }

  // Moves work forward as far as the limits allow; called at the start, after a part is hashed and
  // after a part is sent. Parts that wait hashed count together with those being hashed, so with a
  // limit of 4 at most 4 parts are ahead of the network and 4 more are on it.
  void schedule() {
    unsigned limit = std::max(1u, impl->configuration.maxConcurrentParts);
    while (!finished && !toHash.empty() && hashing + ready.size() < limit) {
      std::uint64_t number = toHash.front();
      toHash.pop_front();
      ++hashing;
      hashPart(number);
    }
    // finished is tested again on each turn, since sendPart can fail on the spot and end the
    // operation.
    while (!finished && !ready.empty() && inFlight.size() < limit) {
      ReadyPart part = std::move(ready.front());
      ready.pop_front();
      sendPart(part);
    }
    if (!finished && toHash.empty() && ready.empty() && hashing == 0 && inFlight.empty() && !completeRequest)
      completeUpload();
  }

  // Reads the part once for both digests: MD5 for the content-md5 header and SHA-256 for the
  // signature. The job runs on a worker and changes nothing in the operation itself; the task it
  // posts back does that on the loop thread.
  void hashPart(std::uint64_t number) {
    auto self = shared_from_this();
    auto fileHandle = file;
    std::uint64_t offset = offsetOf(number), length = lengthOf(number);
    HashPool* hashPool = pool.get();
    pool->submit([self, fileHandle, offset, length, number, hashPool] {
      std::exception_ptr error;
      ReadyPart part{number, {}, {}};
      try {
        Hasher md5(DigestAlgorithm::md5), sha(DigestAlgorithm::sha256);
        auto buffer = std::make_unique<char[]>(hashBufferSize);
        std::uint64_t position = 0;
        // A cancelled job leaves early with digests of only some of the data. They are not used,
        // because finish sets finished before it cancels, and the posted task then returns at
        // once.
        while (position < length && !hashPool->cancelled()) {
          std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(hashBufferSize, length - position));
          ssize_t n = ::pread(fileHandle->get(), buffer.get(), wanted, static_cast<off_t>(offset + position));
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            throw S3Error(S3Error::Kind::file,
                          std::string("Could not read the file to upload: ") +
                              (n == 0 ? "the file became shorter while it was uploaded" : std::strerror(errno)));
          md5.update(buffer.get(), static_cast<std::size_t>(n));
          sha.update(buffer.get(), static_cast<std::size_t>(n));
          position += static_cast<std::uint64_t>(n);
        }
        part.md5Base64 = base64Encode(md5.finish());
        part.sha256Hex = hexEncode(sha.finish());
      } catch (...) {
        error = std::current_exception();
      }
      self->impl->post([self, part = std::move(part), error]() mutable {
        if (self->finished)
          return;
        --self->hashing;
        if (error)
          return self->fail(error, true);
        self->ready.push_back(std::move(part));
        self->schedule();
      });
    });
  }

  // The digests were taken earlier, and the file is read again while sending. If its bytes change
  // in between, S3 finds that the body does not match and refuses the part.
  void sendPart(const ReadyPart& part) {
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "PUT";
    transfer->bucket = state.createRequest.bucket;
    transfer->key = state.createRequest.key;
    transfer->query = {{"partNumber", std::to_string(part.number)}, {"uploadId", state.uploadId}};
    transfer->extraHeaders = {{"content-md5", part.md5Base64}};
    transfer->payloadSha256Hex = part.sha256Hex;
    transfer->file = file;
    transfer->fileOffset = offsetOf(part.number);
    transfer->bodyLength = lengthOf(part.number);
    transfer->hasBody = true;
    auto self = shared_from_this();
    std::uint64_t number = part.number;
    transfer->onDone = [self, number](Transfer& t) { self->partDone(number, t); };
    // Entered before start, because a request that fails at once calls partDone from inside start.
    inFlight[number] = transfer;
    impl->start(transfer);
  }

  // Records a part as done only with its ETag, which the completing request has to list. An error
  // that arrives here is past any retry and stops the whole upload, but the parts already done
  // stay in the state for a resume.
  void partDone(std::uint64_t number, Transfer& transfer) {
    if (finished)
      return;
    inFlight.erase(number);
    std::exception_ptr error = transfer.error;
    auto eTag = transfer.replyHeader("etag");
    if (!error && (!eTag || eTag->empty()))
      error = std::make_exception_ptr(
          S3Error(S3Error::Kind::service, "S3 did not return an ETag for part " + std::to_string(number) + "."));
    if (error)
      return fail(error, true);
    state.completedParts.push_back({static_cast<int>(number), *eTag});
    done.insert(number);
    completedBytes += lengthOf(number);
    report(true);
    schedule();
  }

  void completeUpload() {
    // Runs when all parts are in and before S3 is asked to build the object; if it throws, the
    // upload stops in a state that can be resumed. It runs on the loop thread, which serves no
    // other request meanwhile.
    if (beforeComplete) {
      try {
        beforeComplete();
      } catch (...) {
        return fail(std::current_exception(), true);
      }
    }
    // Parts finish in any order, but S3 wants them listed by ascending number.
    std::sort(state.completedParts.begin(), state.completedParts.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& part : state.completedParts) {
      std::string eTag;
      for (char c : part.eTag) {
        if (c == '&')
          eTag += "&amp;";
        else if (c == '<')
          eTag += "&lt;";
        else if (c == '>')
          eTag += "&gt;";
        else if (c == '"')
          eTag += "&quot;";
        else
          eTag.push_back(c);
      }
      body += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + eTag + "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "POST";
    transfer->bucket = state.createRequest.bucket;
    transfer->key = state.createRequest.key;
    transfer->query = {{"uploadId", state.uploadId}};
    transfer->extraHeaders = {{"content-type", "application/xml"}};
    // Hashed before the body is moved into memoryBody, since the string cannot be relied on after
    // the move.
    transfer->payloadSha256Hex = hexEncode(sha256(body));
    transfer->memoryBody = std::make_shared<const std::string>(std::move(body));
    transfer->bodyLength = transfer->memoryBody->size();
    transfer->hasBody = true;
    auto self = shared_from_this();
    transfer->onDone = [self](Transfer& t) { self->completed(t); };
    completeRequest = transfer;
    impl->start(transfer);
  }

  void completed(Transfer& transfer) {
    if (finished)
      return;
    if (transfer.error)
      return fail(transfer.error, true);
    auto reply = parseXmlReply(transfer.replyBody);
    CompleteMultipartUploadOutput output;
    if (reply) {
      output.eTag = reply->field("ETag");
      output.location = reply->field("Location");
    }
    // The operation is wound down before the future is settled, so a caller that wakes up gets no
    // further progress calls and no worker is still reading the file.
    finish();
    promise.setValue(std::move(output));
  }

  // Reports progress; a throwing handler stops the upload.
  void report(bool force) {
    // No report (and so no stop) before the upload ID is known: a stop then could leave an upload
    // that the server has created but nobody can abort.
    if (finished || !progress || state.uploadId.empty())
      return;
    auto now = Clock::now();
    if (!force && now - lastReport < progressInterval)
      return;
    lastReport = now;
    // With 20 bytes in all, 8 completed and 3 sent of a part in flight, the fraction is 11 / 20 =
    // 0.55. It can go back, because a new attempt sets the part's sentBytes to 0. An empty file
    // counts as 1.0, which avoids dividing by zero.
    std::uint64_t sent = completedBytes;
    for (const auto& [number, transfer] : inFlight)
      sent += std::min(transfer->sentBytes, transfer->bodyLength);
    double fraction = fileSize == 0 ? 1.0 : std::min(1.0, static_cast<double>(sent) / static_cast<double>(fileSize));
    try {
      progress(fraction);
    } catch (...) {
      fail(std::current_exception(), true);
    }
  }

  // Ends the operation once; later calls do nothing. With resumable set, the caller gets the
  // upload ID and the finished parts, sorted by number, inside an AbortedUploadError; otherwise
  // just the error.
  void fail(std::exception_ptr error, bool resumable) {
    if (finished)
      return;
    finish();
    std::sort(state.completedParts.begin(), state.completedParts.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
    if (resumable)
      promise.setError(std::make_exception_ptr(AbortedUploadError(state, error)));
    else
      promise.setError(error);
  }

  // Stops everything still running; the operation is over.
  void finish() {
    // Set first, so that hash results and replies that still arrive are ignored. The callers run
    // on the loop thread outside curl_multi_perform, which matters because libcurl does not let a
    // handle be removed from inside its callbacks.
    finished = true;
    for (auto& [number, transfer] : inFlight)
      impl->cancel(transfer);
    inFlight.clear();
    if (completeRequest)
      impl->cancel(completeRequest);
    if (pool) {
      // The flag shortens the wait in reset, which joins the workers. The loop thread does not
      // hold postedMutex here, so a worker that is just posting its result can finish.
      pool->cancel();
      pool.reset();
    }
    impl->operations.erase(shared_from_this());
  }
};

// An exception in one round fails the work in hand but does not end the loop, so the client can
// take new requests afterwards. Leaving the loop means shutdown, and whatever still runs then gets
// that error.
void S3Client::Impl::run() {
  for (;;) {
    try {
      if (!runRound())
        break;
    } catch (const std::exception& error) {
      // Out of memory or threads: whatever runs fails with that, and the waiting command reports it.
      failEverything(std::make_exception_ptr(
          S3Error(S3Error::Kind::transport, std::string("The upload ran out of resources: ") + error.what())));
    }
  }
  failEverything(std::make_exception_ptr(S3Error(S3Error::Kind::shutdown, "The S3 client was shut down.")));
}

// Operations go first: their fail cancels the requests for their parts without a callback, and the
// requests left over are then completed with the error. The loops run over copies, because finish
// and the handlers can change the containers.
void S3Client::Impl::failEverything(std::exception_ptr error) {
  for (auto operation : std::set(operations))
    operation->fail(error, false);
  auto remaining = active;
  for (auto& [easy, transfer] : remaining) {
    curl_multi_remove_handle(multi, easy);
    transfer->releaseHandle();
    complete(transfer, error);
  }
  active.clear();
  auto waiting = retries;
  retries.clear();
  for (auto& [when, transfer] : waiting)
    complete(transfer, error);
}

bool S3Client::Impl::runRound() {
  {
    std::vector<std::function<void()>> tasks;
    bool stop;
    {
      std::lock_guard lock(postedMutex);
      // Swapping empties the queue in one step and frees the lock before the tasks run, so a task
      // or a worker can post again without blocking.
      tasks.swap(posted);
      // Read under the same lock, so tasks posted before the shutdown still run in the last round,
      // and requests they start then fail with the shutdown error.
      stop = stopping;
    }
    // Every task runs even when one fails, so that no request is lost before it started.
    std::exception_ptr failure;
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
    }
    if (failure)
      std::rethrow_exception(failure);
    if (stop)
      return false;

    auto now = Clock::now();
    while (!retries.empty() && retries.begin()->first <= now) {
      auto transfer = retries.begin()->second;
      retries.erase(retries.begin());
      start(transfer);
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      // Handle and result are passed by value, since finished removes the handle and the message
      // does not outlive that.
      if (message->msg == CURLMSG_DONE)
        finished(message->easy_handle, message->data.result);
    }
    // Regular reports let a cancellation be noticed even while nothing moves.
    for (auto operation : std::set(operations))
      operation->report(false);

    // The wait is the smallest that any of them needs. With libcurl asking for 250 ms, an
    // operation running and a retry due in 40 ms, it goes from 1000 to 250, 100 and 40. A value of
    // -1 means that libcurl has no timer set. A new task ends the wait early through
    // curl_multi_wakeup.
    long curlTimeout = -1;
    curl_multi_timeout(multi, &curlTimeout);
    long wait = 1000;
    if (curlTimeout >= 0)
      wait = std::min(wait, curlTimeout);
    if (!operations.empty())
      wait = std::min<long>(wait, progressInterval.count());
    if (!retries.empty()) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(retries.begin()->first - Clock::now()).count();
      wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(until)));
    }
    if (wait > 0)
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  return true;
}

S3Client::S3Client(ClientConfiguration configuration) : impl_(std::make_unique<Impl>(std::move(configuration))) {}

// The loop thread has to be joined before impl_ is destroyed, because the posted tasks hold bare
// pointers to it.
S3Client::~S3Client() {
  try {
    shutdown();
  } catch (...) {
  }
}

// Hashes the body on the caller's thread; sending happens on the loop thread, where onComplete is
// called as well. onComplete runs before the future is settled, so a waiting caller finds its
// effects in place. A null body is sent as an empty one.
Future<PutObjectOutput> S3Client::putObject(PutObjectRequest request, CompletionHandler<PutObjectOutput> onComplete) {
  Promise<PutObjectOutput> promise;
  auto transfer = std::make_shared<Transfer>();
  transfer->method = "PUT";
  transfer->bucket = request.bucket;
  transfer->key = request.key;
  transfer->extraHeaders = {{"content-md5", request.contentMD5}};
  transfer->memoryBody = request.body ? request.body : std::make_shared<const std::string>();
  transfer->payloadSha256Hex = hexEncode(sha256(*transfer->memoryBody));
  transfer->bodyLength = transfer->memoryBody->size();
  transfer->hasBody = true;
  transfer->onDone = [promise, onComplete](Transfer& t) {
    if (t.error) {
      if (onComplete)
        onComplete(nullptr, t.error);
      promise.setError(t.error);
      return;
    }
    PutObjectOutput output{t.replyHeader("etag")};
    if (onComplete)
      onComplete(&output, nullptr);
    promise.setValue(output);
  };
  impl_->post([impl = impl_.get(), transfer] { impl->start(transfer); });
  return promise.future();
}

// Checks what can be checked without the network and reports problems through the future, not by
// throwing. For a resumed upload they come as AbortedUploadError, so the caller keeps the state to
// resume from.
static Future<CompleteMultipartUploadOutput> startMultipart(S3Client::Impl* impl, MultipartResumeState state,
                                                            bool create, std::uint64_t partSize,
                                                            const UploadFile& upload, ProgressHandler progress) {
  auto operation = std::make_shared<MultipartOperation>();
  operation->impl = impl;
  operation->state = std::move(state);
  operation->partSize = partSize;
  operation->progress = std::move(progress);
  operation->beforeComplete = upload.beforeComplete;
  auto future = operation->promise.future();

  // The parts follow from the size the caller hashed, not from what the file holds now, so that a
  // file that shrank cannot be completed with fewer parts.
  std::string problem;
  if (!upload.file || !*upload.file)
    problem = "The file to upload is not open.";
  else if (partSize == 0)
    problem = "The multipart part size is zero.";
  if (problem.empty()) {
    operation->fileSize = upload.size;
    // Rounds up: 20 bytes in parts of 8 give (20 + 8 - 1) / 8 = 3. An empty file gives 0, which is
    // raised to 1 because a multipart upload needs at least one part.
    operation->partCount = std::max<std::uint64_t>(1, (operation->fileSize + partSize - 1) / partSize);
    if (operation->partCount > maxPartCount)
      problem = "The file needs " + std::to_string(operation->partCount) + " parts; S3 takes at most " +
                std::to_string(maxPartCount) + ".";
  }
  if (!problem.empty()) {
    S3Error error(S3Error::Kind::file, problem);
    if (create)
      operation->promise.setError(std::make_exception_ptr(error));
    else
      operation->promise.setError(
          std::make_exception_ptr(AbortedUploadError(operation->state, std::make_exception_ptr(error))));
    return future;
  }
  ::posix_fadvise(upload.file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  operation->file = upload.file;
  // From here on the operation belongs to the loop thread, and the caller keeps only the future.
  impl->post([impl, operation, create] {
    impl->operations.insert(operation);
    operation->begin(create);
  });
  return future;
}

Future<CompleteMultipartUploadOutput> S3Client::multipartUpload(const CreateMultipartUploadRequest& request,
                                                                std::uint64_t partSize, const UploadFile& file,
                                                                ProgressHandler progress) {
  MultipartResumeState state;
  state.createRequest = request;
  return startMultipart(impl_.get(), std::move(state), true, partSize, file, std::move(progress));
}

// partSize has to be the one the upload was started with. Offsets and lengths are derived from it,
// so with another value the parts already stored would not join up with the new ones.
Future<CompleteMultipartUploadOutput> S3Client::resumeMultipartUpload(const MultipartResumeState& state,
                                                                      std::uint64_t partSize, const UploadFile& file,
                                                                      ProgressHandler progress) {
  return startMultipart(impl_.get(), state, false, partSize, file, std::move(progress));
}

// Only talks to S3: an operation of this client that is still sending parts to the same upload is
// not stopped by it. The future yields true or an error, never false.
Future<bool> S3Client::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& uploadId) {
  Promise<bool> promise;
  auto transfer = std::make_shared<Transfer>();
  transfer->method = "DELETE";
  transfer->bucket = bucket;
  transfer->key = key;
  transfer->query = {{"uploadId", uploadId}};
  transfer->payloadSha256Hex = hexEncode(sha256(""));
  transfer->onDone = [promise](Transfer& t) {
    if (t.error)
      promise.setError(t.error);
    else
      promise.setValue(true);
  };
  impl_->post([impl = impl_.get(), transfer] { impl->start(transfer); });
  return promise.future();
}

// shutDown has no lock, so calls must not overlap; a repeated call returns at once. Work that
// still runs fails with a shutdown error before join returns.
void S3Client::shutdown() {
  if (impl_->shutDown)
    return;
  impl_->shutDown = true;
  {
    std::lock_guard lock(impl_->postedMutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->loop.joinable()) {
    // Completion and progress handlers run on the loop thread, and a thread cannot join itself.
    if (impl_->loop.get_id() == std::this_thread::get_id())
      throw S3Error(S3Error::Kind::shutdown, "The S3 client cannot be shut down from its own thread.");
    impl_->loop.join();
  }
}

// Uses the same host and path functions as the requests, so the text shows whether the bucket goes
// into the host name or the path.
std::string S3Client::endpointDescription(const std::string& bucket) const {
  return impl_->endpoint.scheme + "://" + impl_->host(bucket) + impl_->canonicalPath(bucket, "");
}

}  // namespace vouchctl::platform::s3

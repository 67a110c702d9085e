/*
 * Wraps one libcurl easy handle as one HTTP request. make() creates the handle, the setters
 * configure it, addTo() starts it on a loop, and libcurl's callbacks then fill State with the
 * reply. A callback that must end the request first records why in State, because libcurl's result
 * code alone does not tell; the accessors read that afterwards. The callbacks hold a raw pointer
 * to State, so the request must stay alive until it has finished or removeFrom() has taken it out.
 */
#include "net/request_core.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "crypto/trust_store.h"
#include "net/connection_sockets.h"
#include "net/curl_loop.h"
#include "net/tls_trust.h"
#include "net/url.h"
#include "util/secret_string.h"

namespace vouchctl::platform {

struct RequestCore::State {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Own copy, because addCABundle reads it only when a TLS connection is set up.
  std::string caBundle;

  std::size_t replyLimit = 0;
  BeyondLimit beyond = BeyondLimit::fails;
  std::string replyBody;
  HeaderFields replyHeaders;
  bool tooLarge = false;
  bool outOfMemory = false;

  std::uint64_t bodyLength = 0;
  std::uint64_t readPosition = 0;
  BodyReader reader;
  std::exception_ptr bodyError;

  // endWhenNothingMoves
  Clock::duration idleLimit{};
  Clock::time_point lastMoved;
  std::uint64_t movedBytes = 0;
  std::uint64_t sentBytes = 0;
  const ConnectionSockets* connections = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection the request goes over
  std::optional<std::uint64_t> acknowledgedBytes;
  bool stalled = false;

  ~State() {
    // The handle goes first: libcurl uses both lists without copying them, so they must outlive
    // it.
    if (easy)
      curl_easy_cleanup(easy);
    // The header lines hold the credentials of the request.
    for (curl_slist* item = headerList; item; item = item->next)
      secureErase(item->data, std::strlen(item->data));
    if (headerList)
      curl_slist_free_all(headerList);
    if (resolveList)
      curl_slist_free_all(resolveList);
  }

  // Throws std::bad_alloc, as the list's own allocation failing does.
  void appendHeaderLine(const std::string& line) {
    // On failure the old list is left intact and still owned by headerList, so the destructor
    // frees it.
    curl_slist* list = curl_slist_append(headerList, line.c_str());
    if (!list)
      throw std::bad_alloc();
    headerList = list;
  }
};

namespace {

using State = RequestCore::State;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// One line of a reply's header block, as libcurl hands them over.
void readHeaderLine(HeaderFields& fields, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block: an interim reply or a redirect came before.
    fields.clear();
  } else if (!line.empty() && isBlank(line.front())) {
    // A folded line goes on with the field before it.
    auto more = trimmed(line);
    // A continuation with no field before it, or with nothing but blanks, adds nothing. Otherwise
    // "X-A: one" followed by "   two" gives the value "one two".
    if (fields.empty() || more.empty())
      return;
    std::string& value = fields.back().second;
    if (!value.empty())
      value += ' ';
    value += more;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // Repeated names stay separate entries in the order received. Lines without a colon or without
    // a name, such as the empty line ending the block, are dropped.
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
}

// The callbacks return what makes libcurl end the request; no exception may cross its C frames.
size_t writeBody(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<State*>(context);
  size_t bytes = size * count;
  size_t kept = bytes;
  // With a limit of 10, 8 bytes held and 5 arriving, `fails` keeps none of the 5 and ends the
  // request; otherwise 2 are kept and the rest is discarded. Reaching the limit exactly is no
  // excess.
  if (state->replyBody.size() + bytes > state->replyLimit) {
    if (state->beyond == RequestCore::BeyondLimit::fails) {
      state->tooLarge = true;
      return 0;
    }
    // The inner min keeps the unsigned subtraction from wrapping.
    kept = state->replyLimit - std::min(state->replyLimit, state->replyBody.size());
  }
  try {
    state->replyBody.append(data, kept);
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
    return 0;
  }
  // Reports the full count even when less was kept, since libcurl takes any other number for a
  // write error.
  return bytes;
}

size_t readHeader(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<State*>(context);
  size_t bytes = size * count;
  try {
    // libcurl does not end the line with a null character, so its length must come from the byte
    // count.
    readHeaderLine(state->replyHeaders, std::string_view(data, bytes));
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
    return 0;
  }
  return bytes;
}

size_t readBody(char* buffer, size_t size, size_t count, void* context) {
  auto* state = static_cast<State*>(context);
  std::uint64_t left = state->bodyLength - state->readPosition;
  // With 100 bytes in the body, 90 already read and room for 64, the reader is asked for 10.
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (wanted == 0)
    return 0;
  try {
    std::size_t read = state->reader(buffer, wanted, state->readPosition);
    // Zero would look to libcurl like the regular end of the body, so a reader that stops early
    // aborts the request instead.
    if (read == 0 || read > wanted)
      return CURL_READFUNC_ABORT;
    state->readPosition += read;
    return read;
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
  } catch (...) {
    state->bodyError = std::current_exception();
  }
  return CURL_READFUNC_ABORT;
}

// libcurl calls this to send the body again, for instance after a reused connection turned out
// dead. Moving the position is enough, as the reader is given the offset with each call. An offset
// equal to the length is valid and leaves nothing to read.
int seekBody(void* context, curl_off_t offset, int origin) {
  auto* state = static_cast<State*>(context);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > state->bodyLength)
    return CURL_SEEKFUNC_CANTSEEK;
  state->readPosition = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs once the connection is chosen, new or reused, before the request goes out on it.
int connectionChosen(void* context, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto* state = static_cast<State*>(context);
  state->socket = state->connections->find(localIp, localPort, peerIp, peerPort);
  // The count covers the connection's whole life, so a reused one starts with the bytes of earlier
  // transfers. Taking it here keeps those from passing for progress of this request. When no
  // socket was found it stays empty, and only libcurl's counters show movement.
  state->acknowledgedBytes = state->connections->acknowledgedBytes(state->socket);
  return CURL_PREREQFUNC_OK;
}

// Whether the peer acknowledged bytes since the last look: a body handed to the socket may still
// drain for long from its send buffer.
bool peerTookMore(State& state) {
  auto acknowledged = state.connections->acknowledgedBytes(state.socket);
  if (!acknowledged || acknowledged == state.acknowledgedBytes)
    return false;
  state.acknowledgedBytes = acknowledged;
  return true;
}

// Ends the request once neither libcurl's counters nor the peer's acknowledgements have moved for
// idleLimit. With a limit of 30 s and the last movement at second 100, a call at 129 lets it go on
// and one at 130 aborts it.
int progressMade(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* state = static_cast<State*>(context);
  auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
  // libcurl calls this about once a second even while nothing moves.
  auto moved = sent + static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0));
  auto now = RequestCore::Clock::now();
  // Any difference counts, not just growth, as the counters may fall back when a body is sent
  // again.
  if (moved != state->movedBytes) {
    state->movedBytes = moved;
    state->lastMoved = now;
  } else if (peerTookMore(*state)) {
    state->lastMoved = now;
  } else if (now - state->lastMoved >= state->idleLimit) {
    // Tells this abort apart from others that end with the same libcurl code.
    state->stalled = true;
    return 1;  // aborts the request
  }
  state->sentBytes = sent;
  return 0;
}

// Adds the bundle to the trust store libcurl has already loaded.
CURLcode addCABundle(CURL*, void* sslContext, void* context) {
  // Any result but CURLE_OK makes libcurl give up the connection, so a bundle that cannot be added
  // fails the request.
  auto* state = static_cast<State*>(context);
  return addCABundleToTrustStore(static_cast<ssl_ctx_st*>(sslContext), state->caBundle) ? CURLE_OK
                                                                                        : CURLE_SSL_CACERT_BADFILE;
}

// libcurl reads 0 as "use the default" or "no limit", so a limit of 0 or less becomes 1 ms. The
// upper bound still fits a 32-bit long.
long clampedMilliseconds(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
}

}  // namespace

// Returns null when libcurl gives no handle; running out of memory for the header line throws
// std::bad_alloc.
std::unique_ptr<RequestCore> RequestCore::make(const std::string& url, std::size_t replyLimit, BeyondLimit beyond) {
  auto state = std::make_unique<State>();
  state->easy = curl_easy_init();
  if (!state->easy)
    return nullptr;
  state->replyLimit = replyLimit;
  state->beyond = beyond;
  // No 100-continue round trip.
  state->appendHeaderLine("Expect:");
  CURL* easy = state->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The list already has its first line, so its head stays the same when addHeader() or
  // omitHeader() appends, and this option need not be set again.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headerList);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errorBuffer);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary reply.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  return std::unique_ptr<RequestCore>(new RequestCore(std::move(state)));
}

RequestCore::RequestCore(std::unique_ptr<State> state) : state_(std::move(state)) {}

RequestCore::~RequestCore() = default;

void RequestCore::setMethod(const std::string& method) {
  CURL* easy = state_->easy;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // States an empty body; without post fields libcurl would ask a read callback for one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void RequestCore::setBody(const std::string& method, const std::string& body) {
  CURL* easy = state_->easy;
  if (method == "POST")
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  else
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps this pointer without copying, so `body` must stay alive and unchanged until the
  // request is over. The option also implies POST, which CURLOPT_CUSTOMREQUEST above renames for
  // other methods. The explicit size lets the body contain null bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

// Streams the body through `reader` instead of holding it in memory. `length` must be exact:
// libcurl announces it, and readBody stops there.
void RequestCore::setUpload(const std::string& method, std::uint64_t length, BodyReader reader) {
  CURL* easy = state_->easy;
  state_->bodyLength = length;
  state_->readPosition = 0;
  state_->reader = std::move(reader);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, state_.get());
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekBody);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, state_.get());
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  // CURLOPT_UPLOAD already makes the request a PUT.
  if (method != "PUT")
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void RequestCore::addHeader(const std::string& name, const std::string& value) {
  // In libcurl's list "Name;" sends a header without a value, whereas "Name:" would suppress it.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  try {
    state_->appendHeaderLine(line);
  } catch (...) {
    // The list has its own copy by now or never got one; this one is wiped either way, as the
    // value may be a credential.
    secureErase(line);
    throw;
  }
  secureErase(line);
}

// A name with nothing after the colon makes libcurl leave out the header it would add by itself.
void RequestCore::omitHeader(const std::string& name) { state_->appendHeaderLine(name + ":"); }

// Anything but http1_1 asks for HTTP/2 on https only; plain http stays at HTTP/1.1.
void RequestCore::setHTTPVersion(HTTPVersion version) {
  curl_easy_setopt(state_->easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(version == HTTPVersion::http1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
}

// Skips idle connections for this request, but the new one may still be kept for later requests.
void RequestCore::useFreshConnection() { curl_easy_setopt(state_->easy, CURLOPT_FRESH_CONNECT, 1L); }

void RequestCore::acceptAnyEncoding() { curl_easy_setopt(state_->easy, CURLOPT_ACCEPT_ENCODING, ""); }

// Requires a valid chain and a certificate that matches the host name. A file or directory that
// `trust` leaves unset keeps libcurl's default, and the bundle is added to these rather than
// replacing them.
void RequestCore::verifyPeers(const TLSTrust& trust, const std::string& caBundle) {
  CURL* easy = state_->easy;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust.caFile)
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile->c_str());
  if (trust.caDirectory)
    curl_easy_setopt(easy, CURLOPT_CAPATH, trust.caDirectory->c_str());
  if (!caBundle.empty()) {
    state_->caBundle = caBundle;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addCABundle);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, state_.get());
  }
}

// The asterisk matches every host, so proxies from environment variables are bypassed too.
void RequestCore::bypassProxies() { curl_easy_setopt(state_->easy, CURLOPT_NOPROXY, "*"); }

void RequestCore::pinLocalhost(int port) {
  // Built before the old list is freed, so that a failed allocation leaves the earlier pin in
  // place.
  curl_slist* list = curl_slist_append(nullptr, localhostPin(port).c_str());
  if (!list)
    throw std::bad_alloc();
  if (state_->resolveList)
    curl_slist_free_all(state_->resolveList);
  state_->resolveList = list;
  curl_easy_setopt(state_->easy, CURLOPT_RESOLVE, list);
}

void RequestCore::limitConnecting(std::chrono::milliseconds limit) {
  curl_easy_setopt(state_->easy, CURLOPT_CONNECTTIMEOUT_MS, clampedMilliseconds(limit));
}

void RequestCore::limitIdleTime(std::chrono::seconds limit) {
  // Fewer than 1 byte per second over the whole period ends the request. This goes by libcurl's
  // own counters, unlike endWhenNothingMoves().
  curl_easy_setopt(state_->easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(state_->easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limit.count()));
}

void RequestCore::limitTotalTime(std::chrono::milliseconds limit) {
  curl_easy_setopt(state_->easy, CURLOPT_TIMEOUT_MS, clampedMilliseconds(limit));
}

// Call it on the loop thread, which connections() requires, and before addTo(), so that the socket
// is registered when it opens.
void RequestCore::endWhenNothingMoves(CurlLoop& loop, Clock::duration idleLimit) {
  State& state = *state_;
  state.idleLimit = idleLimit;
  // The idle time starts here, so waiting for a connection counts towards the limit.
  state.lastMoved = Clock::now();
  state.movedBytes = 0;
  state.sentBytes = 0;
  state.connections = &loop.connections();
  state.socket = CURL_SOCKET_BAD;
  state.acknowledgedBytes = std::nullopt;
  state.stalled = false;
  loop.connections().track(state.easy);
  curl_easy_setopt(state.easy, CURLOPT_PREREQFUNCTION, connectionChosen);
  curl_easy_setopt(state.easy, CURLOPT_PREREQDATA, &state);
  // Without this libcurl does not call progressMade at all.
  curl_easy_setopt(state.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(state.easy, CURLOPT_XFERINFOFUNCTION, progressMade);
  curl_easy_setopt(state.easy, CURLOPT_XFERINFODATA, &state);
}

// Loop thread only, like removeFrom(). On false the handle was not added and `finished` does not
// run.
bool RequestCore::addTo(CurlLoop& loop, Finished finished) { return loop.add(state_->easy, std::move(finished)); }

void RequestCore::removeFrom(CurlLoop& loop) { loop.remove(state_->easy); }

// Stays 0 when no reply arrived.
long RequestCore::status() const {
  long status = 0;
  curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::string> RequestCore::effectiveURL() const {
  char* effective = nullptr;
  curl_easy_getinfo(state_->easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (!effective)
    return std::nullopt;
  // Copied, because the text belongs to the handle and goes away with it.
  return std::string(effective);
}

std::string& RequestCore::replyBody() { return state_->replyBody; }

const HeaderFields& RequestCore::replyHeaders() const { return state_->replyHeaders; }

bool RequestCore::replyTooLarge() const { return state_->tooLarge; }

bool RequestCore::ranOutOfMemory() const { return state_->outOfMemory; }

std::exception_ptr RequestCore::bodyError() const { return state_->bodyError; }

bool RequestCore::stalled() const { return state_->stalled; }

// Bytes handed to the socket, not acknowledged ones. Only progressMade updates it, so it stays 0
// without endWhenNothingMoves().
std::uint64_t RequestCore::bodyBytesSent() const { return state_->sentBytes; }

TransportErrorText RequestCore::errorText(TransportResult result) const {
  // curl's own shape: what failed, then this request's detail ("Couldn't connect to server: Failed
  // to connect to 127.0.0.1 port 9 after 0 ms: Connection refused").
  const char* failed = curl_easy_strerror(static_cast<CURLcode>(result.code()));
  const char* detail = state_->errorBuffer;
  // Without a detail from libcurl the general text serves as both parts.
  if (!detail[0])
    return {failed, failed};
  return {std::string(failed) + ": " + detail, detail};
}

}  // namespace vouchctl::platform

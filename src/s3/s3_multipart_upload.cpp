/*
 * Runs multipart uploads as state machines on the loop thread: create the upload, hash and send
 * the parts, then complete it. begin() checks the input on the caller's thread and posts the
 * operation to the loop; from there each finished digest or part calls schedule(), which starts
 * what the limits allow and completes the upload once nothing is left. A posted operation's state
 * is touched only on the loop thread, so it needs no lock. It ends through finish(), after which
 * late callbacks see `finished` and return.
 */
#include "s3/s3_multipart_upload.h"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <map>

#include "crypto/crypto.h"
#include "s3/s3_part_hashing.h"
#include "s3/s3_xml.h"

namespace vouchctl::platform::s3 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t maxPartCount = 10000;
constexpr auto progressInterval = std::chrono::milliseconds(100);

// A single pass, so the ampersand of an inserted entity is not escaped again. The quote case
// matters because S3 normally returns ETags in double quotes.
std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else if (c == '"')
      escaped += "&quot;";
    else
      escaped.push_back(c);
  }
  return escaped;
}

// Parts finish in any order, but S3 requires ascending part numbers in the completion request.
void sortByPartNumber(std::vector<CompletedPart>& parts) {
  std::sort(parts.begin(), parts.end(),
            [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
}

}  // namespace

// Whether a failed upload can be resumed: only once the server has created it.
enum class Resumable { no, yes };

// A multipart upload in progress on the loop thread.
struct MultipartOperation : std::enable_shared_from_this<MultipartOperation> {
  MultipartUploads* owner = nullptr;
  MultipartResumeState state;
  std::uint64_t partSize = 0;
  std::shared_ptr<const FileDescriptor> file;
  std::uint64_t fileSize = 0;
  std::uint64_t partCount = 0;
  std::vector<RangeDigests> givenDigests;  // by part number, or empty
  ProgressHandler progress;
  std::function<void()> beforeComplete;
  Promise<CompleteMultipartUploadOutput> promise;
  std::unique_ptr<PartHasher> hasher;

  struct ReadyPart {
    std::uint64_t number;
    PartDigest digest;
  };
  // A part number moves from `toHash` through `hashing` (only counted), `ready` and `inFlight` to
  // `done`; given digests take it from `toHash` straight to `ready`.
  std::deque<std::uint64_t> toHash;
  std::deque<ReadyPart> ready;
  unsigned hashing = 0;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> inFlight;
  std::set<std::uint64_t> done;
  std::uint64_t completedBytes = 0;
  std::shared_ptr<Transfer> completeRequest;
  bool finished = false;
  Clock::time_point lastReport{};
  std::optional<CurlLoop::TimerId> reportTimer;

  CurlLoop& loop() const { return owner->loop_; }
  Transfers& transfers() const { return owner->transfers_; }
  unsigned limit() const { return std::max(1u, owner->maxConcurrentParts_); }
  // Part numbers start at 1. With 20 bytes in parts of 8, part 3 starts at 16 and is min(8, 4) = 4
  // bytes long; the single part of an empty file has offset and length 0.
  std::uint64_t offsetOf(std::uint64_t number) const { return (number - 1) * partSize; }
  std::uint64_t lengthOf(std::uint64_t number) const { return std::min(partSize, fileSize - offsetOf(number)); }

  void create() {
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "POST";
    transfer->bucket = state.createRequest.bucket;
    transfer->key = state.createRequest.key;
    transfer->query = {{"uploads", ""}};
    transfer->payloadSha256Hex = hexEncode(sha256(""));
    auto self = shared_from_this();
    transfer->onDone = [self](Transfer& t) { self->created(t); };
    transfers().start(transfer);
  }

  void created(Transfer& transfer) {
    // Only failAll() can end the operation before this reply, since report() stays silent until
    // the upload ID is known.
    if (finished)
      return;
    if (transfer.error)
      return fail(transfer.error, Resumable::no);
    auto reply = parseXmlReply(transfer.replyBody);
    auto uploadId = reply ? reply->field("UploadId") : std::nullopt;
    if (!uploadId || uploadId->empty())
      return fail(std::make_exception_ptr(S3Error(S3Error::Kind::service, "S3 did not return a multipart upload ID.")),
                  Resumable::no);
    state.uploadId = *uploadId;
    startParts();
  }

  void startParts() {
    for (const auto& part : state.completedParts) {
      auto number = static_cast<std::uint64_t>(part.partNumber);
      // A negative part number turns into a huge unsigned one and fails the range check; the
      // insert result keeps the bytes of a part listed twice from being added twice.
      if (number >= 1 && number <= partCount && done.insert(number).second)
        completedBytes += lengthOf(number);
    }
    for (std::uint64_t number = 1; number <= partCount; ++number)
      if (!done.count(number))
        toHash.push_back(number);
    // Digests from the caller's pass over the file leave nothing to read here but the bytes to send.
    if (givenDigests.empty())
      hasher = std::make_unique<PartHasher>(file, std::min(limit(), maxHashingThreads));
    // On a resume this first report already includes the parts sent earlier. A handler that throws
    // here finishes the operation, hence the check before the timer is armed.
    report(Report::now);
    if (finished)
      return;
    armReportTimer();
    schedule();
  }

  // Regular reports let a cancellation be noticed even while nothing moves.
  void armReportTimer() {
    // A report 30 ms ago gives a wait of 70 ms. The floor of 1 ms covers a report that is already
    // overdue, where the difference would be zero or negative.
    auto since = Clock::now() - lastReport;
    auto wait = std::max(std::chrono::milliseconds(1),
                         progressInterval - std::chrono::duration_cast<std::chrono::milliseconds>(since));
    auto self = shared_from_this();
    reportTimer = loop().after(wait, [self] {
      // The timer has fired, so its ID is dropped before finish() could try to cancel it.
      self->reportTimer.reset();
      if (self->finished)
        return;
      self->report(Report::whenDue);
      if (!self->finished)
        self->armReportTimer();
    });
  }

  void schedule() {
    // Hashed parts waiting to be sent count against the limit as well, so hashing does not run far
    // ahead of sending. With a limit of 16, up to 16 parts are hashing or ready while another 16
    // are in flight.
    while (!finished && !toHash.empty() && hashing + ready.size() < limit()) {
      std::uint64_t number = toHash.front();
      toHash.pop_front();
      if (!givenDigests.empty()) {
        // begin() has checked that there is one digest per part, so this index is in range.
        ready.push_back({number, encodedDigest(givenDigests[number - 1])});
        continue;
      }
      ++hashing;
      hashPart(number);
    }
    while (!finished && !ready.empty() && inFlight.size() < limit()) {
      ReadyPart part = std::move(ready.front());
      ready.pop_front();
      sendPart(part);
    }
    // With nothing queued, hashing or in flight, the parts are all done; a resume that has nothing
    // left to send gets here at once. `completeRequest` keeps the completion from being sent
    // twice.
    if (!finished && toHash.empty() && ready.empty() && hashing == 0 && inFlight.empty() && !completeRequest)
      completeUpload();
  }

  // The digest callback touches no member itself but posts to the loop, where the result is
  // dropped if the operation has ended meanwhile. `self` keeps the operation alive until then.
  void hashPart(std::uint64_t number) {
    auto self = shared_from_this();
    CurlLoop* target = &loop();
    hasher->hash(number, offsetOf(number), lengthOf(number),
                 [self, target](std::uint64_t number, PartDigest digest, std::exception_ptr error) {
                   target->post([self, number, digest = std::move(digest), error] {
                     if (self->finished)
                       return;
                     --self->hashing;
                     if (error)
                       return self->fail(error, Resumable::yes);
                     self->ready.push_back({number, digest});
                     self->schedule();
                   });
                 });
  }

  void sendPart(const ReadyPart& part) {
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "PUT";
    transfer->bucket = state.createRequest.bucket;
    transfer->key = state.createRequest.key;
    transfer->query = {{"partNumber", std::to_string(part.number)}, {"uploadId", state.uploadId}};
    // The digests come from the hashing pass and the bytes are read again when sent, so the server
    // refuses a part whose content changed in between.
    transfer->extraHeaders = {{"content-md5", part.digest.md5Base64}};
    transfer->payloadSha256Hex = part.digest.sha256Hex;
    transfer->file = file;
    transfer->fileOffset = offsetOf(part.number);
    transfer->bodyLength = lengthOf(part.number);
    transfer->hasBody = true;
    auto self = shared_from_this();
    std::uint64_t number = part.number;
    transfer->onDone = [self, number](Transfer& t) { self->partDone(number, t); };
    inFlight[number] = transfer;
    transfers().start(transfer);
  }

  void partDone(std::uint64_t number, Transfer& transfer) {
    if (finished)
      return;
    // Taken out of `inFlight` before its length is added to `completedBytes`; otherwise the next
    // report would count the part twice.
    inFlight.erase(number);
    std::exception_ptr error = transfer.error;
    auto eTag = transfer.replyHeader("etag");
    if (!error && (!eTag || eTag->empty()))
      error = std::make_exception_ptr(
          S3Error(S3Error::Kind::service, "S3 did not return an ETag for part " + std::to_string(number) + "."));
    if (error)
      return fail(error, Resumable::yes);
    state.completedParts.push_back({static_cast<int>(number), *eTag});
    done.insert(number);
    completedBytes += lengthOf(number);
    report(Report::now);
    // If the report has just stopped the upload, this does nothing, since schedule() checks
    // `finished` at each step.
    schedule();
  }

  void completeUpload() {
    // At this point the parts are on the server but not yet assembled into an object; if the check
    // throws, they stay there for a resume or an abort.
    if (beforeComplete) {
      try {
        beforeComplete();
      } catch (...) {
        return fail(std::current_exception(), Resumable::yes);
      }
    }
    sortByPartNumber(state.completedParts);
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& part : state.completedParts)
      body += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + xmlEscaped(part.eTag) +
              "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "POST";
    transfer->bucket = state.createRequest.bucket;
    transfer->key = state.createRequest.key;
    transfer->query = {{"uploadId", state.uploadId}};
    transfer->extraHeaders = {{"content-type", "application/xml"}};
    transfer->payloadSha256Hex = hexEncode(sha256(body));
    transfer->memoryBody = std::make_shared<const std::string>(std::move(body));
    transfer->bodyLength = transfer->memoryBody->size();
    transfer->hasBody = true;
    auto self = shared_from_this();
    transfer->onDone = [self](Transfer& t) { self->completed(t); };
    completeRequest = transfer;
    transfers().start(transfer);
  }

  void completed(Transfer& transfer) {
    if (finished)
      return;
    if (transfer.error)
      return fail(transfer.error, Resumable::yes);
    auto reply = parseXmlReply(transfer.replyBody);
    CompleteMultipartUploadOutput output;
    if (reply) {
      output.eTag = reply->field("ETag");
      output.location = reply->field("Location");
    }
    finish();
    promise.setValue(std::move(output));
  }

  enum class Report { now, whenDue };

  // Reports progress; a throwing handler stops the upload.
  void report(Report when) {
    // No report (and so no stop) before the upload ID is known: a stop then could leave an upload
    // that the server has created but nobody can abort.
    if (finished || !progress || state.uploadId.empty())
      return;
    auto now = Clock::now();
    if (when == Report::whenDue && now - lastReport < progressInterval)
      return;
    lastReport = now;
    std::uint64_t sent = completedBytes;
    // With 20 bytes in all, 8 completed and 4 sent of a part in flight, the fraction is 12 / 20 =
    // 0.6. The cap keeps a transfer from counting for more than its part.
    for (const auto& [number, transfer] : inFlight)
      sent += std::min(transfer->sentBytes(), transfer->bodyLength);
    // An empty file reports 1 instead of dividing by zero.
    double fraction = fileSize == 0 ? 1.0 : std::min(1.0, static_cast<double>(sent) / static_cast<double>(fileSize));
    try {
      progress(fraction);
    } catch (...) {
      fail(std::current_exception(), Resumable::yes);
    }
  }

  // The first failure wins. A resumable one carries the state, with the finished parts sorted by
  // number; the others deliver the plain error.
  void fail(std::exception_ptr error, Resumable resumable) {
    if (finished)
      return;
    finish();
    sortByPartNumber(state.completedParts);
    if (resumable == Resumable::yes)
      promise.setError(std::make_exception_ptr(AbortedUploadError(state, error)));
    else
      promise.setError(error);
  }

  // Stops everything still running; the operation is over.
  void finish() {
    // Set first, so that a callback caused by the cancellations below returns at once.
    finished = true;
    for (auto& [number, transfer] : inFlight)
      transfers().cancel(transfer);
    inFlight.clear();
    if (completeRequest)
      transfers().cancel(completeRequest);
    if (reportTimer) {
      loop().cancel(*reportTimer);
      reportTimer.reset();
    }
    hasher.reset();
    // Drops the owner's reference, so a caller must hold its own, as the callbacks do through
    // `self` and failAll() does through its copy.
    owner->operations_.erase(shared_from_this());
  }
};

MultipartUploads::MultipartUploads(CurlLoop& loop, Transfers& transfers, unsigned maxConcurrentParts)
    : loop_(loop), transfers_(transfers), maxConcurrentParts_(maxConcurrentParts) {}

MultipartUploads::~MultipartUploads() = default;

Future<CompleteMultipartUploadOutput> MultipartUploads::upload(const CreateMultipartUploadRequest& request,
                                                               std::uint64_t partSize, const UploadFile& file,
                                                               ProgressHandler progress) {
  MultipartResumeState state;
  state.createRequest = request;
  return begin(std::move(state), Start::create, partSize, file, std::move(progress));
}

Future<CompleteMultipartUploadOutput> MultipartUploads::resume(const MultipartResumeState& state,
                                                               std::uint64_t partSize, const UploadFile& file,
                                                               ProgressHandler progress) {
  return begin(state, Start::resume, partSize, file, std::move(progress));
}

Future<CompleteMultipartUploadOutput> MultipartUploads::begin(MultipartResumeState state, Start start,
                                                              std::uint64_t partSize, const UploadFile& upload,
                                                              ProgressHandler progress) {
  auto operation = std::make_shared<MultipartOperation>();
  operation->owner = this;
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
    // Rounds up: 20 bytes in parts of 8 give (20 + 7) / 8 = 3. An empty file still gets one part,
    // because S3 cannot complete an upload that has none.
    operation->partCount = std::max<std::uint64_t>(1, (operation->fileSize + partSize - 1) / partSize);
    if (operation->partCount > maxPartCount)
      problem = "The file needs " + std::to_string(operation->partCount) + " parts; S3 takes at most " +
                std::to_string(maxPartCount) + ".";
    else if (!upload.partDigests.empty() && upload.partDigests.size() != operation->partCount)
      problem = "The file was hashed in " + std::to_string(upload.partDigests.size()) + " parts; it is sent in " +
                std::to_string(operation->partCount) + ".";
  }
  // These failures make the future ready before it is returned, without involving the loop. A
  // refused resume still hands the state back, so that the caller can try again or abort.
  if (!problem.empty()) {
    S3Error error(S3Error::Kind::file, problem);
    if (start == Start::create)
      operation->promise.setError(std::make_exception_ptr(error));
    else
      operation->promise.setError(
          std::make_exception_ptr(AbortedUploadError(operation->state, std::make_exception_ptr(error))));
    return future;
  }
  ::posix_fadvise(upload.file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  operation->file = upload.file;
  operation->givenDigests = upload.partDigests;
  // `operations_` changes only on the loop thread. The set keeps the operation alive until
  // finish() erases it.
  loop_.post([this, operation, start] {
    operations_.insert(operation);
    if (start == Start::create)
      operation->create();
    else
      operation->startParts();
  });
  return future;
}

void MultipartUploads::failAll(const std::exception_ptr& error) {
  // Iterates over a copy because fail() erases the operation from `operations_`.
  for (auto operation : std::set(operations_))
    operation->fail(error, Resumable::no);
}

// Needs no MultipartOperation, as the upload ID is enough. `transfers` is captured by reference
// and must outlive the posted task.
Future<bool> abortMultipartUpload(CurlLoop& loop, Transfers& transfers, const std::string& bucket,
                                  const std::string& key, const std::string& uploadId) {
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
  loop.post([&transfers, transfer] { transfers.start(transfer); });
  return promise.future();
}

}  // namespace vouchctl::platform::s3

/*
 * Computes the MD5 and SHA-256 of file ranges on a pool of worker threads and returns them in the
 * encoding the request headers use. hash() queues a job under the mutex and wakes a worker; run()
 * takes jobs in arrival order, hashes outside the lock and calls the job's callback on its own
 * thread. Once a stop begins, queued jobs are dropped and their callbacks do not run.
 */
#include "s3/s3_part_hashing.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "s3/s3_client.h"

namespace vouchctl::platform::s3 {
namespace {

constexpr std::size_t hashBufferSize = 1 << 20;

}  // namespace

PartDigest encodedDigest(const RangeDigests& raw) { return {base64Encode(raw.md5), hexEncode(raw.sha256)}; }

PartHasher::PartHasher(std::shared_ptr<const FileDescriptor> file, unsigned threads) : file_(std::move(file)) {
  try {
    for (unsigned i = 0; i < threads; ++i)
      workers_.emplace_back([this] { run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // would terminate the process, so the workers already started are joined here.
    stop();
    throw;
  }
}

PartHasher::~PartHasher() { stop(); }

void PartHasher::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker between testing the condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  // Atomic because digestOf() polls it without the lock, between two buffers.
  cancelled_ = true;
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker.joinable())
      worker.join();
}

void PartHasher::hash(std::uint64_t number, std::uint64_t offset, std::uint64_t length, Done done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({number, offset, length, std::move(done)});
  }
  wake_.notify_one();
}

void PartHasher::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_)
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    PartDigest digest;
    std::exception_ptr error;
    try {
      digest = digestOf(job);
    } catch (...) {
      error = std::current_exception();
    }
    // A part cut short by the stop has no digest to report.
    if (cancelled_)
      return;
    // The callback must not throw: nothing here catches it, and an exception that leaves a thread
    // function ends the process.
    job.done(job.number, std::move(digest), error);
  }
}

PartDigest PartHasher::digestOf(const Job& job) const {
  Hasher md5(DigestAlgorithm::md5), sha(DigestAlgorithm::sha256);
  auto buffer = std::make_unique<char[]>(hashBufferSize);
  std::uint64_t position = 0;
  while (position < job.length && !cancelled_) {
    // A part of 2.5 MiB is asked for as 1 MiB, 1 MiB and 0.5 MiB; a short read only moves the
    // position less far.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(hashBufferSize, job.length - position));
    std::size_t n = 0;
    try {
      n = readAt(*file_, buffer.get(), wanted, job.offset + position, {});
    } catch (const FileError& error) {
      throw S3Error(S3Error::Kind::file,
                    std::string("Could not read the file to upload: ") + std::strerror(error.errorCode));
    }
    // Zero bytes before the part's end means the file was truncated; without this exit the loop
    // would never advance.
    if (n == 0)
      throw S3Error(S3Error::Kind::file,
                    "Could not read the file to upload: the file became shorter while it was uploaded");
    md5.update(buffer.get(), n);
    sha.update(buffer.get(), n);
    position += n;
  }
  // After a cancellation this covers only a prefix of the part; run() discards it.
  return {base64Encode(md5.finish()), hexEncode(sha.finish())};
}

}  // namespace vouchctl::platform::s3

#pragma once
// The digests a part is sent with (Content-MD5, x-amz-content-sha256): taken
// from the pass that hashed the file when the caller has them, computed here
// otherwise, on a small pool of threads ahead of the part's upload.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/parallel_digests.h"
#include "sys/file_io.h"

namespace vouchctl::platform::s3 {

// Threads that hash parts for one upload when no digests were given: each holds a 1 MiB buffer,
// and four keep ahead of the parts in flight even to a server on this machine (bench/submit-memory
// times the upload as well).
inline constexpr unsigned maxHashingThreads = 4;

// A part's digests as the request carries them.
struct PartDigest {
  std::string md5Base64;
  std::string sha256Hex;
};

// The encoded form of raw digests (16 bytes of MD5, 32 of SHA-256).
PartDigest encodedDigest(const RangeDigests& raw);

// Threads that hash parts of one file. Destruction stops them (a part being hashed ends early) and
// joins them; results not delivered yet are dropped.
class PartHasher {
public:
  // Receives the digest, or the error (S3Error of Kind::file when the file cannot be read or ended
  // early), on a hashing thread.
  using Done = std::function<void(std::uint64_t number, PartDigest digest, std::exception_ptr error)>;

  PartHasher(std::shared_ptr<const FileDescriptor> file, unsigned threads);
  ~PartHasher();
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // Hashes `length` bytes at `offset` as part `number`.
  void hash(std::uint64_t number, std::uint64_t offset, std::uint64_t length, Done done);

private:
  struct Job {
    std::uint64_t number, offset, length;
    Done done;
  };
  void run();
  void stop();
  PartDigest digestOf(const Job& job) const;

  std::shared_ptr<const FileDescriptor> file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> workers_;
};

}  // namespace vouchctl::platform::s3

#include "crypto/parallel_digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "crypto/crypto.h"
#include "sys/file_io.h"

namespace vouchctl::platform {
namespace {

// Enough blocks that the reader stays ahead of the slowest digest without holding much memory.
constexpr std::size_t slotCount = 6;

enum class LaneKind { wholeMD5, wholeSHA256, partMD5, partSHA256 };

struct Slot {
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
  int lanesLeft = 0;  // lanes that have not yet digested the block in this slot
};

// The blocks in flight, shared by the reader and the digest lanes under one mutex: a block is
// handed over once per megabyte, so the lock is never contended for long.
class BlockRing {
public:
  BlockRing(std::size_t blockSize, int laneCount) : laneCount_(laneCount) {
    for (auto& slot : slots_)
      slot.bytes = std::make_unique<char[]>(blockSize);
  }

  // The slot for block `index` once every lane is done with its previous block; nothing when the
  // pass failed.
  Slot* slotToFill(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[index % slotCount];
    changed_.wait(lock, [&] { return failed_ || slot.lanesLeft == 0; });
    return failed_ ? nullptr : &slot;
  }

  void filled(std::uint64_t index) {
    {
      std::lock_guard lock(mutex_);
      slots_[index % slotCount].lanesLeft = laneCount_;
      blocksRead_ = index + 1;
    }
    changed_.notify_all();
  }

  // Block `index` once it was read; nothing when the pass failed.
  const Slot* slotToDigest(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || blocksRead_ > index; });
    return failed_ ? nullptr : &slots_[index % slotCount];
  }

  void digested(std::uint64_t index) {
    bool slotFree;
    {
      std::lock_guard lock(mutex_);
      slotFree = --slots_[index % slotCount].lanesLeft == 0;
    }
    if (slotFree)
      changed_.notify_all();
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_)
        error_ = error;
      failed_ = true;
    }
    changed_.notify_all();
  }

  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

private:
  const int laneCount_;
  Slot slots_[slotCount];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t blocksRead_ = 0;
  bool failed_ = false;
  std::exception_ptr error_;
};

// One digest over the blocks, in order, on a thread of its own. A part lane starts a new digest at
// every part boundary, which may fall anywhere inside a block.
class Lane {
public:
  Lane(LaneKind kind, BlockRing& ring, std::uint64_t size, std::size_t blockSize, std::uint64_t partSize)
      : kind_(kind), ring_(ring), size_(size), blockSize_(blockSize), partSize_(partSize) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  std::vector<std::string> results;  // one per part, or one for the whole

private:
  bool isPartLane() const { return kind_ == LaneKind::partMD5 || kind_ == LaneKind::partSHA256; }
  DigestAlgorithm algorithm() const {
    return kind_ == LaneKind::wholeMD5 || kind_ == LaneKind::partMD5 ? DigestAlgorithm::md5 : DigestAlgorithm::sha256;
  }

  void run() {
    try {
      std::optional<Hasher> hasher(std::in_place, algorithm());
      const std::uint64_t blockCount = (size_ + blockSize_ - 1) / blockSize_;
      std::uint64_t position = 0;
      for (std::uint64_t index = 0; index < blockCount; ++index) {
        const Slot* slot = ring_.slotToDigest(index);
        if (slot == nullptr)
          return;
        if (!isPartLane()) {
          hasher->update(slot->bytes.get(), slot->length);
        } else {
          for (std::size_t done = 0; done < slot->length;) {
            std::uint64_t toBoundary = partSize_ - position % partSize_;
            std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(slot->length - done, toBoundary));
            hasher->update(slot->bytes.get() + done, length);
            done += length;
            position += length;
            // The last part ends with the file, not with a new empty digest.
            if (position % partSize_ == 0 && position < size_) {
              results.push_back(hasher->finish());
              hasher.emplace(algorithm());
            }
          }
        }
        ring_.digested(index);
      }
      results.push_back(hasher->finish());
    } catch (...) {
      ring_.fail(std::current_exception());
    }
  }

  const LaneKind kind_;
  BlockRing& ring_;
  const std::uint64_t size_;
  const std::size_t blockSize_;
  const std::uint64_t partSize_;
  std::thread thread_;
};

}  // namespace

ParallelDigests digestFile(int fd, const std::filesystem::path& path, std::uint64_t size, std::uint64_t partSize,
                           std::size_t blockSize) {
  if (blockSize == 0)
    throw CryptoError("the block size must not be 0");
  const std::uint64_t blockCount = (size + blockSize - 1) / blockSize;
  // One part is the whole file: its digests are the whole's, without two more lanes to compute them.
  const bool partLanes = partSize != 0 && partSize < size;

  std::vector<LaneKind> kinds = {LaneKind::wholeMD5, LaneKind::wholeSHA256};
  if (partLanes)
    kinds.insert(kinds.end(), {LaneKind::partMD5, LaneKind::partSHA256});
  BlockRing ring(blockSize, static_cast<int>(kinds.size()));
  std::vector<std::unique_ptr<Lane>> lanes;
  for (LaneKind kind : kinds)
    lanes.push_back(std::make_unique<Lane>(kind, ring, size, blockSize, partSize));

  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    for (auto& lane : lanes)
      lane->start();
  } catch (const std::system_error& e) {
    // The lanes already running wait for blocks that will never come: stop them before leaving.
    ring.fail(std::current_exception());
    for (auto& lane : lanes)
      lane->join();
    throw CryptoError(std::string("Could not start a thread to compute the digests: ") + e.what());
  }
  try {
    for (std::uint64_t index = 0; index < blockCount; ++index) {
      Slot* slot = ring.slotToFill(index);
      if (slot == nullptr)
        break;
      std::uint64_t offset = index * blockSize;
      slot->length = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, size - offset));
      readExactlyAt(fd, slot->bytes.get(), slot->length, offset, path);
      ring.filled(index);
    }
  } catch (...) {
    ring.fail(std::current_exception());
  }
  for (auto& lane : lanes)
    lane->join();
  if (auto error = ring.error())
    std::rethrow_exception(error);

  ParallelDigests result;
  result.whole = {lanes[0]->results.at(0), lanes[1]->results.at(0)};
  if (partLanes) {
    const auto& md5s = lanes[2]->results;
    const auto& sha256s = lanes[3]->results;
    for (std::size_t part = 0; part < md5s.size(); ++part)
      result.parts.push_back({md5s[part], sha256s[part]});
  } else if (partSize != 0) {
    result.parts.push_back(result.whole);
  }
  return result;
}

}  // namespace vouchctl::platform

#pragma once
// Keeps one line on the terminal up to date with the upload's percentage and
// bytes, and logs each completed part of a multipart upload.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vouchctl {

class UploadProgressDisplayer {
public:
  // `partSize` must be greater than 0.
  UploadProgressDisplayer(std::uint64_t totalFileSize, std::uint64_t partSize);
  virtual ~UploadProgressDisplayer() = default;

  // The percent text of a fraction (" 5.00%").
  virtual std::string progressFormatter(double fraction);
  // Whether the line is suppressed (standard output is not a terminal); decided once.
  virtual bool squelchProgress();
  // Shows the fraction when it is larger than the last one shown. Calls come
  // from one thread at a time.
  virtual void update(double progress);

  // The bytes of one progress line for `progress` (save cursor, text, three
  // spaces, restore cursor, a line feed at 100%).
  std::string progressLine(double progress) const;

  // Whether the last progress line written has not been ended by a line feed.
  // Lock-free, so that a signal handler may read it.
  static std::atomic<bool> lineOpen;
  // Ends an open progress line, so that what follows starts on a line of its own.
  static void endOpenLine();

  const std::uint64_t totalFileSize;
  const std::uint64_t partSize;
  const std::uint64_t totalChonkCount;
  std::uint64_t lastCompletedChonkCount = 0;
  double lastSeenProgress = -1.0;

private:
  std::optional<bool> squelchProgress_;
};

}  // namespace vouchctl

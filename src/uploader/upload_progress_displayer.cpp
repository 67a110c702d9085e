/*
 * Turns a rising fraction into a terminal line that is rewritten in place and into debug messages
 * for completed parts. update() drops fractions that do not rise, then draws and logs
 * independently, so redirected output still gets the part messages. The static `lineOpen` records
 * whether the cursor still sits on a progress line, which lets other output end that line first.
 */
#include "uploader/upload_progress_displayer.h"

#include <unistd.h>

#include <cmath>

#include "output/lustrel_logger.h"
#include "output/standard_output.h"
#include "sys/file_io.h"
#include "util/format.h"

namespace vouchctl {

std::atomic<bool> UploadProgressDisplayer::lineOpen{false};

void UploadProgressDisplayer::endOpenLine() {
  // The exchange clears the flag and reads it in one step, so repeated calls write a single line
  // feed.
  if (lineOpen.exchange(false))
    tryWriteStandardOutput("\n");
}

// A part size of 0 gives a count of 0, which avoids the division and turns the part messages off.
// Otherwise a last, shorter part counts as one: 12 MiB in 5 MiB parts makes 3.
UploadProgressDisplayer::UploadProgressDisplayer(std::uint64_t totalFileSize, std::uint64_t partSize)
    : totalFileSize(totalFileSize), partSize(partSize),
      totalChonkCount(partSize == 0 ? 0
                                    : static_cast<std::uint64_t>(std::ceil(static_cast<double>(totalFileSize) /
                                                                           static_cast<double>(partSize)))) {}

std::string UploadProgressDisplayer::progressFormatter(double fraction) { return platform::percentText(fraction); }

bool UploadProgressDisplayer::squelchProgress() {
  if (!squelchProgress_) {
    squelchProgress_ = ::isatty(STDOUT_FILENO) == 0;
    if (*squelchProgress_)
      loggers::upload().info("Because stdout was redirected, detailed upload progress will not be displayed.");
  }
  return *squelchProgress_;
}

std::string UploadProgressDisplayer::progressLine(double progress) const {
  double done = static_cast<double>(totalFileSize) * progress;
  std::string text = "Upload progress: " + platform::percentText(progress) + " (" +
                     platform::byteCountText(static_cast<std::int64_t>(done)) + " of " +
                     platform::byteCountText(static_cast<std::int64_t>(totalFileSize)) + ")";
  // The literal is split because "\x1b7" would be read as one longer hex escape. The three spaces
  // wipe what a longer text left behind, as when "1023 bytes" is followed by "1.00 KB".
  return "\x1b"
         "7" +
         text + "   " +
         "\x1b"
         "8" +
         (progress >= 1 ? "\n" : "");
}

void UploadProgressDisplayer::update(double progress) {
  if (lastSeenProgress >= progress)
    return;
  lastSeenProgress = progress;
  double done = static_cast<double>(totalFileSize) * progress;
  if (!squelchProgress()) {
    tryWriteStandardOutput(progressLine(progress));
    lineOpen.store(progress < 1);
  }
  if (totalChonkCount < 2)
    return;
  // Whole parts are counted by rounding down, so 6 of 12 MiB in 5 MiB parts is 1 of 3. The shorter
  // last part would never be reached that way, hence the full count at 100%.
  std::uint64_t completed =
      progress >= 1 ? totalChonkCount : static_cast<std::uint64_t>(done / static_cast<double>(partSize));
  if (completed <= lastCompletedChonkCount)
    return;
  lastCompletedChonkCount = completed;
  loggers::upload().debug("Completed [" + std::to_string(completed) + "/" + std::to_string(totalChonkCount) +
                          "] chunks of a multipart upload.");
}

}  // namespace vouchctl

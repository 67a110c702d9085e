/*
 * Pins how an upload is cut into parts and how its progress is shown, either as a terminal line
 * redrawn in place or as log lines about finished parts. The displayer derives its part count from
 * the total and the part size, and remembers the last progress it saw so that a part is not logged
 * twice. Log output depends on the static LustrelLogger::verbosity, which the logging tests raise
 * and then put back to 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "output/lustrel_logger.h"
#include "uploader/upload_manager.h"
#include "uploader/upload_progress_displayer.h"

namespace vouchctl {
namespace {

TEST(PartSizeTest, ComputedSizeCutsAtMostAThousandPartsOfAtLeast5MiB) {
  // No qv-upload-chunk-size-mb in the test environment's defaults.
  EXPECT_EQ(partSize(0), 5242880u);
  EXPECT_EQ(partSize(100000000), 5242880u);
  // 10737418240 / 1000 is 10737418.24, rounded up so that a thousand parts still cover the file.
  EXPECT_EQ(partSize(10737418240ULL), 10737419u);
  EXPECT_EQ(partSize(5242880000ULL), 5242880u);
  // One byte more than a thousand parts of 5 MiB can hold, so the part size grows by one byte.
  EXPECT_EQ(partSize(5242880001ULL), 5242881u);
}

TEST(UploadProgressDisplayerTest, LineSavesAndRestoresTheCursor) {
  UploadProgressDisplayer displayer(6291456, 5242880);
  EXPECT_EQ(displayer.totalChonkCount, 2u);
  // The literal is split after \x1b because the digit that follows would otherwise be read as part
  // of the hex escape.
  EXPECT_EQ(displayer.progressLine(0), "\x1b"
                                       "7Upload progress:  0.00% (0 bytes of 6.00 MB)   \x1b"
                                       "8");
  EXPECT_EQ(displayer.progressLine(0.5), "\x1b"
                                         "7Upload progress: 50.00% (3.00 MB of 6.00 MB)   \x1b"
                                         "8");
  EXPECT_EQ(displayer.progressLine(1), "\x1b"
                                       "7Upload progress: 100.00% (6.00 MB of 6.00 MB)   \x1b"
                                       "8\n");
}

TEST(UploadProgressDisplayerTest, LogsEachNewlyCompletedPartOnce) {
  LustrelLogger::verbosity = 1;
  UploadProgressDisplayer displayer(10 * 5242880ULL, 5242880);
  ::testing::internal::CaptureStderr();
  // With ten parts, 0.15 completes part 1 and 0.35 completes part 3. The repeated 0.15, the step
  // back to 0.1 and the move to 0.39 complete nothing new, and 1.0 jumps to 10, so three lines are
  // expected.
  for (double p : {0.05, 0.15, 0.15, 0.1, 0.35, 0.39, 1.0})
    displayer.update(p);
  std::string log = ::testing::internal::GetCapturedStderr();
  LustrelLogger::verbosity = 0;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("Because stdout was redirected, detailed upload progress will not be displayed."), 1u);
  EXPECT_EQ(count("Completed [1/10] chunks of a multipart upload."), 1u);
  EXPECT_EQ(count("Completed [3/10] chunks of a multipart upload."), 1u);
  EXPECT_EQ(count("Completed [10/10] chunks of a multipart upload."), 1u);
  EXPECT_EQ(count("Completed ["), 3u);
  EXPECT_EQ(displayer.lastSeenProgress, 1.0);
}

TEST(UploadProgressDisplayerTest, SinglePartLogsNoChunks) {
  LustrelLogger::verbosity = 1;
  UploadProgressDisplayer displayer(1000, 5242880);
  ::testing::internal::CaptureStderr();
  displayer.update(0);
  displayer.update(1);
  std::string log = ::testing::internal::GetCapturedStderr();
  LustrelLogger::verbosity = 0;
  EXPECT_EQ(log.find("Completed ["), std::string::npos);
}

}  // namespace
}  // namespace vouchctl

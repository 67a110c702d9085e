// The uploader against the S3 double (a relay with a bucket of its own in front of the run's Ceph
// object gateway, which checks signatures and digests), started by the test on a free loopback port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "crypto/crypto.h"
#include "s3/s3_client.h"
#include "unit/support/s3_double_process.h"
#include "uploader/s3_upload_error.h"
#include "uploader/upload_manager.h"
#include "uploader/uploader.h"

namespace vouchctl {
namespace {

// The double's keys as the notary service hands them out for a submission of `key`.
NewSubmission submissionFor(const test_support::S3DoubleProcess& s3, const std::string& key) {
  NewSubmission submission;
  submission.awsAccessKeyId = s3.account().accessKeyId;
  submission.awsSecretAccessKey = s3.account().secretAccessKey;
  submission.awsSessionToken = s3.account().sessionToken;
  submission.bucket = s3.account().bucket;
  submission.id = Uuid::random();
  submission.object = key;
  return submission;
}

// Flattens the callbacks into strings in order of arrival. They come from more than one thread, so
// the event and its thread id are appended under one lock, which keeps equal indexes in both
// vectors belonging together.
struct RecordingDelegate : QVS3UploaderDelegate {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  bool continueUpload = true;
  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    threads.push_back(std::this_thread::get_id());
  }
  void progressUpdated(QVS3UploadManager&, double progress) override {
    // Only the two ends are recorded. Values in between depend on how the transfer happens to
    // proceed and would make the event lists unpredictable.
    if (progress == 0 || progress == 1)
      record("progress " + std::to_string(static_cast<int>(progress)));
  }
  void uploadStarting(QVS3UploadManager&) override { record("starting"); }
  void statusChanged(QVS3UploadManager&, const std::string& status) override { record(status); }
  // Read without the lock, so a test sets continueUpload before the upload begins.
  bool shouldContinue(QVS3UploadManager&) override { return continueUpload; }
  void uploadFinished(QVS3UploadManager&) override { record("finished"); }
  // Returns a copy made under the lock, so a test can search it without holding off further
  // callbacks.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The empty subclass gives these tests their own suite name; double_, file() and directory_ come
// from the fixture.
class UploaderTest : public test_support::S3DoubleTest {};

TEST_F(UploaderTest, SinglePutReportsInOrderFromBothThreads) {
  auto path = file("single.zip", 1000);
  std::ifstream in(path, std::ios::binary);
  // The whole file is read because Content-MD5 is the base64 form of the raw digest over all of
  // its bytes.
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto delegate = std::make_shared<RecordingDelegate>();
  QVS3UploadManager manager(path, submissionFor(*double_, "t/single.zip"), platform::base64Encode(platform::md5(bytes)),
                            TransferAcceleration::off, delegate);
  manager.startUpload();
  auto events = delegate->snapshot();
  // The seven are Initiating, starting, Uploading, progress 0, Succeeded, finished and progress 1.
  // ASSERT stops the test here on a shorter list, as the range of three below relies on the
  // length.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"Initiating", "starting", "Uploading"}));
  EXPECT_EQ(events.back(), "progress 1");
  // Gives the index of the first event with that text, which also finds its thread in
  // delegate->threads.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("Succeeded"), at("finished"));
  auto main = std::this_thread::get_id();
  // The opening progress is reported on the thread that called startUpload, while success and
  // completion arrive from another one. Delegates must therefore expect calls from both.
  EXPECT_EQ(delegate->threads[static_cast<std::size_t>(at("progress 0"))], main);
  EXPECT_NE(delegate->threads[static_cast<std::size_t>(at("Succeeded"))], main);
  EXPECT_NE(delegate->threads[static_cast<std::size_t>(at("finished"))], main);
}

TEST_F(UploaderTest, MissingContentMD5IsRefused) {
  auto path = file("no-md5.zip", 1000);
  auto delegate = std::make_shared<RecordingDelegate>();
  // The manager accepts an empty digest; the refusal comes only from startUpload, after Initiating
  // has been reported.
  QVS3UploadManager manager(path, submissionFor(*double_, "t/no-md5.zip"), "", TransferAcceleration::off, delegate);
  EXPECT_THROW(manager.startUpload(), platform::s3::S3Error);
  auto events = delegate->snapshot();
  EXPECT_EQ(events.front(), "Initiating");
  EXPECT_NE(std::find(events.begin(), events.end(), "Failed"), events.end());
}

TEST_F(UploaderTest, WrongContentMD5IsRefusedByTheServer) {
  auto path = file("wrong-md5.zip", 2000);
  auto delegate = std::make_shared<RecordingDelegate>();
  // The digest has the right form but is not this file's, so the request gets as far as the
  // server, which answers 400 BadDigest.
  QVS3UploadManager manager(path, submissionFor(*double_, "t/wrong-md5.zip"),
                            "1B2M2Y8AsgTpgAmY7PhCfg==", TransferAcceleration::off, delegate);
  // Driving the uploader directly, instead of through startUpload, leaves an object whose final
  // state can be inspected after the exception. It takes the submission and digest from the
  // manager, which has to outlive it as the source named in callbacks.
  QVS3Uploader uploader(path, manager.submissionResponse, manager.md5Base64String, TransferAcceleration::off, manager,
                        delegate);
  try {
    uploader.upload();
    FAIL() << "the upload succeeded";
  } catch (const platform::s3::S3Error& error) {
    EXPECT_EQ(error.code, "BadDigest");
    EXPECT_EQ(error.httpStatus, 400);
  }
  EXPECT_EQ(uploader.currentState(), QVS3UploaderState::Failed);
  // The full list shows that finished also follows a failure, and that progress 1 does not appear.
  EXPECT_EQ(delegate->snapshot(),
            (std::vector<std::string>{"Initiating", "starting", "Uploading", "progress 0", "Failed", "finished"}));
}

TEST_F(UploaderTest, DelegateCancelsASinglePut) {
  auto path = file("cancel-put.zip", 3000);
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->continueUpload = false;
  // The digest is empty here too, yet the expected error is the cancelation and not the S3Error of
  // a missing digest, so the delegate's answer takes precedence.
  QVS3UploadManager manager(path, submissionFor(*double_, "t/cancel-put.zip"), "", TransferAcceleration::off, delegate);
  QVS3Uploader uploader(path, manager.submissionResponse, manager.md5Base64String, TransferAcceleration::off, manager,
                        delegate);
  try {
    uploader.upload();
    FAIL() << "the upload was not cancelled";
  } catch (const S3UploadError& error) {
    EXPECT_EQ(error.errorCase(), S3UploadError::Case::uploadCancelationRequested);
    EXPECT_EQ(error.description(), "The user has requested an upload cancelation.");
  }
  EXPECT_EQ(uploader.currentState(), QVS3UploaderState::Canceled);
}

TEST_F(UploaderTest, DelegateCancelsAMultipartUploadWhichIsAborted) {
  // 6 MiB exceeds the smallest part size of 5 MiB, so the file goes up in parts, whereas the 3000
  // bytes of the previous test fit in a single put.
  auto path = file("cancel-multipart.zip", 6 * 1048576);
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->continueUpload = false;
  QVS3UploadManager manager(path, submissionFor(*double_, "t/cancel-multipart.zip"), "", TransferAcceleration::off,
                            delegate);
  QVS3Uploader uploader(path, manager.submissionResponse, manager.md5Base64String, TransferAcceleration::off, manager,
                        delegate);
  try {
    uploader.upload();
    FAIL() << "the upload was not cancelled";
  } catch (const S3UploadError& error) {
    EXPECT_EQ(error.errorCase(), S3UploadError::Case::uploadCancelationRequested);
  }
  EXPECT_EQ(uploader.currentState(), QVS3UploaderState::Canceled);
  // An id is present only if the multipart upload had been created, so this shows that the
  // cancelation came after that step and not before it.
  ASSERT_TRUE(uploader.multipartUploadId());
  auto events = delegate->snapshot();
  // Canceled must be reported once for the upload as a whole, however many parts it has, and
  // finished still closes the sequence.
  EXPECT_EQ(std::count(events.begin(), events.end(), "Canceled"), 1);
  EXPECT_EQ(events.back(), "finished");
}

TEST_F(UploaderTest, ManagerRejectsUnusableFiles) {
  auto delegate = std::make_shared<RecordingDelegate>();
  try {
    // The constructor itself rejects a path that is not absolute, before any request is made, and
    // the message repeats the path as given.
    QVS3UploadManager manager("relative/path.zip", submissionFor(*double_, "k"), "", TransferAcceleration::off,
                              delegate);
    FAIL();
  } catch (const S3UploadError& error) {
    EXPECT_EQ(error.errorCase(), S3UploadError::Case::invalidFileURL);
    EXPECT_EQ(error.description(), "Received an invalid (non-file) URL: relative/path.zip.");
  }
  // An absolute path to a file that does not exist fails in the constructor as well; only the
  // exception type is checked.
  EXPECT_THROW(QVS3UploadManager(directory_ / "missing.zip", submissionFor(*double_, "k"), "",
                                 TransferAcceleration::off, delegate),
               S3UploadError);
}

}  // namespace
}  // namespace vouchctl

// The uploader against the S3 double (a relay with a bucket of its own in front of the run's Ceph
// object gateway, which checks signatures and digests), started by the test on a free loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/parallel_digests.h"
#include "platform/s3/s3_client.h"
#include "uploader/s3_upload_error.h"
#include "uploader/upload_manager.h"
#include "uploader/uploader.h"

extern char** environ;

namespace vouchctl {
namespace {

class S3DoubleProcess {
public:
  bool start(const std::filesystem::path& directory) {
    const char* support = std::getenv("VOUCHCTL_TEST_SUPPORT");
    if (!support)
      return false;
    std::string script = std::string(support) + "/s3_double.py";
    std::string credentials = (directory / "credentials.json").string();
    int fds[2];
    if (::pipe(fds) != 0)
      return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string interpreter = VOUCHCTL_TEST_PYTHON;
    std::vector<std::string> args = {interpreter,          script,      "--port",         "0",
                                     "--credentials-file", credentials, "--gateway-file", VOUCHCTL_TEST_GATEWAY_FILE};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (status != 0) {
      ::close(fds[0]);
      return false;
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      endpoint_.push_back(c);
    ::close(fds[0]);
    std::ifstream in(credentials);
    if (endpoint_.empty() || !in)
      return false;
    auto json = nlohmann::json::parse(in);
    submission_.awsAccessKeyId = json["awsAccessKeyId"];
    submission_.awsSecretAccessKey = json["awsSecretAccessKey"];
    submission_.awsSessionToken = json["awsSessionToken"];
    submission_.bucket = json["bucket"];
    submission_.id = Uuid::random();
    return true;
  }
  ~S3DoubleProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  const std::string& endpoint() const { return endpoint_; }
  NewSubmission submission(const std::string& key) const {
    auto s = submission_;
    s.object = key;
    return s;
  }

private:
  pid_t pid_ = -1;
  std::string endpoint_;
  NewSubmission submission_;
};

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
    if (progress == 0 || progress == 1)
      record("progress " + std::to_string(static_cast<int>(progress)));
  }
  void uploadStarting(QVS3UploadManager&) override { record("starting"); }
  void statusChanged(QVS3UploadManager&, const std::string& status) override { record(status); }
  bool shouldContinue(QVS3UploadManager&) override { return continueUpload; }
  void uploadFinished(QVS3UploadManager&) override { record("finished"); }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class UploaderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    directory_ = std::filesystem::temp_directory_path() / ("uploader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    double_ = new S3DoubleProcess();
    if (!double_->start(directory_))
      return;
    ::setenv("VOUCHCTL_S3_ENDPOINT_URL", double_->endpoint().c_str(), 1);
    started_ = true;
  }
  static void TearDownTestSuite() {
    delete double_;
    ::unsetenv("VOUCHCTL_S3_ENDPOINT_URL");
    std::filesystem::remove_all(directory_);
  }
  void SetUp() override {
    if (!started_)
      GTEST_SKIP() << "the S3 double could not be started (VOUCHCTL_TEST_SUPPORT, the gateway of the run)";
  }
  std::filesystem::path file(const std::string& name, std::size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& b : bytes)
      b = static_cast<char>(random());
    auto path = directory_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static inline std::filesystem::path directory_;
  static inline S3DoubleProcess* double_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(UploaderTest, SinglePutReportsInOrderFromBothThreads) {
  auto path = file("single.zip", 1000);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto delegate = std::make_shared<RecordingDelegate>();
  QVS3UploadManager manager(path, double_->submission("t/single.zip"), platform::base64Encode(platform::md5(bytes)),
                            TransferAcceleration::off, delegate);
  manager.startUpload();
  auto events = delegate->snapshot();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"Initiating", "starting", "Uploading"}));
  EXPECT_EQ(events.back(), "progress 1");
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("Succeeded"), at("finished"));
  auto main = std::this_thread::get_id();
  EXPECT_EQ(delegate->threads[static_cast<std::size_t>(at("progress 0"))], main);
  EXPECT_NE(delegate->threads[static_cast<std::size_t>(at("Succeeded"))], main);
  EXPECT_NE(delegate->threads[static_cast<std::size_t>(at("finished"))], main);
}

TEST_F(UploaderTest, MissingContentMD5IsRefused) {
  auto path = file("no-md5.zip", 1000);
  auto delegate = std::make_shared<RecordingDelegate>();
  QVS3UploadManager manager(path, double_->submission("t/no-md5.zip"), "", TransferAcceleration::off, delegate);
  EXPECT_THROW(manager.startUpload(), platform::s3::S3Error);
  auto events = delegate->snapshot();
  EXPECT_EQ(events.front(), "Initiating");
  EXPECT_NE(std::find(events.begin(), events.end(), "Failed"), events.end());
}

TEST_F(UploaderTest, WrongContentMD5IsRefusedByTheServer) {
  auto path = file("wrong-md5.zip", 2000);
  auto delegate = std::make_shared<RecordingDelegate>();
  QVS3UploadManager manager(path, double_->submission("t/wrong-md5.zip"),
                            "1B2M2Y8AsgTpgAmY7PhCfg==", TransferAcceleration::off, delegate);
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
  EXPECT_EQ(delegate->snapshot(),
            (std::vector<std::string>{"Initiating", "starting", "Uploading", "progress 0", "Failed", "finished"}));
}

TEST_F(UploaderTest, DelegateCancelsASinglePut) {
  auto path = file("cancel-put.zip", 3000);
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->continueUpload = false;
  QVS3UploadManager manager(path, double_->submission("t/cancel-put.zip"), "", TransferAcceleration::off, delegate);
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
  auto path = file("cancel-multipart.zip", 6 * 1048576);
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->continueUpload = false;
  QVS3UploadManager manager(path, double_->submission("t/cancel-multipart.zip"), "", TransferAcceleration::off,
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
  ASSERT_TRUE(uploader.multipartUploadId());
  auto events = delegate->snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Canceled"), 1);
  EXPECT_EQ(events.back(), "finished");
}

TEST_F(UploaderTest, ManagerRejectsUnusableFiles) {
  auto delegate = std::make_shared<RecordingDelegate>();
  try {
    QVS3UploadManager manager("relative/path.zip", double_->submission("k"), "", TransferAcceleration::off, delegate);
    FAIL();
  } catch (const S3UploadError& error) {
    EXPECT_EQ(error.errorCase(), S3UploadError::Case::invalidFileURL);
    EXPECT_EQ(error.description(), "Received an invalid (non-file) URL: relative/path.zip.");
  }
  EXPECT_THROW(
      QVS3UploadManager(directory_ / "missing.zip", double_->submission("k"), "", TransferAcceleration::off, delegate),
      S3UploadError);
}

// Digests from the pass that hashed the file go out as they are, the part's bytes streamed after
// them; the server, which checks both, refuses a part whose bytes are not the ones hashed.
TEST_F(UploaderTest, PartDigestsComputedBeforehandAreSentAndChecked) {
  constexpr std::uint64_t partSize = 5 * 1024 * 1024;
  auto path = file("hashed.bin", 12 * 1024 * 1024);
  auto other = file("other.bin", 12 * 1024 * 1024 + 1);
  auto open = [](const std::filesystem::path& p) {
    return std::make_shared<const platform::FileDescriptor>(platform::openRegularFileForReading(p));
  };
  auto descriptor = open(path);
  auto size = std::filesystem::file_size(path);
  auto digests = platform::digestFile(descriptor->get(), size, partSize);
  auto submission = double_->submission("t/hashed.bin");
  platform::s3::ClientConfiguration configuration;
  configuration.credentials = {submission.awsAccessKeyId, submission.awsSecretAccessKey, submission.awsSessionToken};
  platform::s3::S3Client client(configuration);

  platform::s3::UploadFile upload{descriptor, size, {}, digests.parts};
  // The server checks every part's Content-MD5 and signed SHA-256 against the bytes it received.
  EXPECT_NO_THROW(client.multipartUpload({submission.bucket, submission.object}, partSize, upload, {}).wait());

  // The same digests with another file's bytes: the parts are refused and the upload stops, not retried.
  platform::s3::UploadFile changed{open(other), size, {}, digests.parts};
  try {
    client.multipartUpload({submission.bucket, "t/changed.bin"}, partSize, changed, {}).wait();
    FAIL() << "the upload went through";
  } catch (const platform::s3::AbortedUploadError& stopped) {
    try {
      std::rethrow_exception(stopped.underlying);
    } catch (const platform::s3::S3Error& error) {
      EXPECT_EQ(error.kind, platform::s3::S3Error::Kind::service) << error.what();
      EXPECT_EQ(error.httpStatus, 400) << error.what();
    }
    EXPECT_TRUE(stopped.resumeState.completedParts.empty());
    EXPECT_TRUE(client.abortMultipartUpload(submission.bucket, "t/changed.bin", stopped.resumeState.uploadId).wait());
  }
}

}  // namespace
}  // namespace vouchctl

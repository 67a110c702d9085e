#include "submission/container.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/disk_image.h"
#include "archive/xar_archive.h"
#include "archive/zip_archive.h"
#include "output/lustrel_logger.h"
#include "sys/file_io.h"
#include "sys/file_manager.h"
#include "sys/process.h"
#include "text/unicode.h"
#include "util/constants.h"
#include "util/format.h"

namespace vouchctl {
namespace {

// Used twice: to find where the trailer starts, and as the exact number of bytes that must be read
// from there.
constexpr std::uint64_t trailerSize = 512;
// Above trailerSize, so the unsigned subtraction size - trailerSize cannot wrap: the smallest
// accepted file, 516 bytes, is read from offset 4.
constexpr std::uint64_t minimumDiskImageSize = 516;
// 2^32 - 1, the largest value of a 32-bit size. A file of exactly this size still goes to libzip;
// one byte more sends it to the unzip tool.
constexpr std::uint64_t largestPlainZipSize = 4294967295ULL;

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

// Lines split at every newline character, empty lines dropped.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  // Runs at each separator and once after the loop. In "\r\n" the second character finds `current`
  // empty, so no empty line is added.
  auto flush = [&] {
    if (!current.empty())
      lines.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      flush();
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {
      flush();
      // The loop's own ++i passes one byte of the separator. U+0085 has two bytes in UTF-8, so one
      // more is skipped; U+2028 and U+2029 have three and need two.
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      flush();
      i += 2;
    } else {
      current.push_back(c);
    }
  }
  // A last line without a newline is still waiting in `current`.
  flush();
  return lines;
}

std::string systemErrorText(int code) { return std::system_category().message(code); }

}  // namespace

// The text is built on the first call and kept, so the returned reference stays valid for later
// callers.
const std::string& forceSubmitHint() {
  static const std::string hint =
      std::string("use '") + toolName + " submit --force' to skip this validation and submit anyway";
  return hint;
}

std::unique_ptr<Container> Container::container(const std::filesystem::path& url, Validation validation) {
  if (validation == Validation::skipped)
    return BasicContainer::make(url);

  LustrelBenchmark benchmark;
  struct Candidate {
    std::string extension;
    std::function<std::unique_ptr<Container>(const std::filesystem::path&)> make;
  };
  std::vector<Candidate> candidates = {{DiskImage::fileExtension(), &DiskImage::make},
                                       {FlatPackage::fileExtension(), &FlatPackage::make},
                                       {ZipArchive::fileExtension(), &ZipArchive::make}};
  auto finished = [&] {
    loggers::preflight().debug("Finished completing determination of file type for " + fileName(url) + ". " +
                               benchmarkText(benchmark));
  };

  try {
    std::string extension = url.extension().string();
    if (!extension.empty())
      extension.erase(0, 1);
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (it->extension != extension)
        continue;
      if (auto found = it->make(url)) {
        finished();
        return found;
      }
      candidates.erase(it);
      break;
    }
    for (const auto& candidate : candidates) {
      if (auto found = candidate.make(url)) {
        finished();
        return found;
      }
    }
  } catch (...) {
    finished();
    throw;
  }
  finished();
  return nullptr;
}

std::unique_ptr<Container> Container::DiskImage::make(const std::filesystem::path& url) {
  const auto& log = loggers::preflight();
  std::string name = fileName(url);
  // A framework that cannot start counts as "not a disk image", which leaves the package and zip
  // tests their turn.
  if (int status = platform::DiskImages::initialize(); status != 0) {
    log.error("Could not initialize the Volkarn framework. " + systemErrorText(status));
    return nullptr;
  }
  if (!platform::DiskImages::isPotentiallyDiskImage(url, platform::DiskImages::quickCheck)) {
    log.debug(name + " did not pass the disk image potentiality test. Moving on to other tests.");
    return nullptr;
  }
  log.debug(name + " is potentially a disk image, doing additional checks for MRDX.");
  // The constructor is protected, so make_unique could not call it; a member function can.
  std::unique_ptr<DiskImage> image(new DiskImage(url));
  try {
    if (!image->checkMRDXTrailer()) {
      log.warn(name + " is not a MRDX disk image, although it's similar to one.");
      return nullptr;
    }
  } catch (const std::exception&) {
    // An unreadable size or a file that cannot be opened arrives here as an exception and is
    // treated like a wrong trailer.
    log.warn(name + " is not a MRDX disk image.");
    return nullptr;
  }
  return image;
}

bool Container::DiskImage::checkMRDXTrailer() const {
  const auto& log = loggers::preflight();
  const std::filesystem::path url = containerURL().value_or(std::filesystem::path());
  std::string name = fileName(url);
  const auto& files = platform::FileManager::defaultManager();
  auto attributes = files.attributesOfItem(url);
  if (!attributes.size)
    throw platform::FileError(platform::FileError::Kind::notRegularFile, url,
                              "No file size for " + url.string() + ": " + std::strerror(EINVAL), EINVAL);
  std::uint64_t size = *attributes.size;
  platform::FileDescriptor file = files.openForReading(url);

  if (size < minimumDiskImageSize) {
    log.warn(name + " is too small to be a valid disk image. It must be at least " +
             platform::fileSizeCountText(static_cast<std::int64_t>(minimumDiskImageSize)) + " big.");
    return false;
  }
  // One byte more than the trailer shows a file that grew since its size was read.
  char buffer[trailerSize + 1];
  std::size_t length = 0;
  try {
    length = files.readAt(file, buffer, sizeof buffer, size - trailerSize, url);
  } catch (const platform::FileError& error) {
    log.warn("Could not seek in file. " + systemErrorText(error.errorCode));
    return false;
  }
  if (length != trailerSize) {
    log.warn("The trailer data is supposed to be " + std::to_string(trailerSize) + " bytes but was unexpectedly " +
             std::to_string(length) + " bytes");
    return false;
  }
  if (std::string_view(buffer, 8) == std::string_view("koly\x00\x00\x00\x04", 8)) {
    log.debug("The disk image has the proper MRDX magic and passes the MRDX tests.");
    return true;
  }
  log.warn("The disk image doesn't have the proper MRDX magic.");
  return false;
}

std::unique_ptr<Container> Container::FlatPackage::make(const std::filesystem::path& url) {
  const auto& log = loggers::preflight();
  auto archive = platform::XarArchive::open(url);
  if (!archive) {
    log.debug(fileName(url) + " is not a flat installer package.");
    return nullptr;
  }
  log.debug(fileName(url) + " is a flat installer package.");
  // The archive was needed only for the test; the returned object keeps no handle to it.
  archive.reset();
  return std::unique_ptr<Container>(new FlatPackage(url));
}

std::unique_ptr<Container> Container::ZipArchive::make(const std::filesystem::path& url) {
  const auto& log = loggers::preflight();
  std::string name = fileName(url);
  auto attributes = platform::FileManager::defaultManager().attributesOfItem(url);
  // Without a size there is no way to choose between libzip and the unzip tool.
  if (!attributes.size) {
    log.info("Could not get file size of " + name + ".");
    return nullptr;
  }
  std::unique_ptr<ZipArchive> archive(new ZipArchive(url));
  std::string rejected = name + " appears not to be a zip archive, " + forceSubmitHint() + ".";
  if (*attributes.size > largestPlainZipSize) {
    bool accepted = false;
    try {
      // A tool that cannot be started, or a file that cannot be opened for it, becomes a rejection
      // instead of leaving this function as an exception.
      accepted = archive->checkWithUnzipTool(*attributes.size);
    } catch (const std::exception&) {
      accepted = false;
    }
    if (accepted)
      return archive;
    log.debug(rejected);
    return nullptr;
  }
  auto opened = platform::ZipArchive::open(url, platform::ZipArchive::checkConsistency);
  if (opened.opened) {
    log.debug(name + " is a zip archive.");
    return archive;
  }
  log.debug(opened.error ? rejected + " " + *opened.error : rejected);
  return nullptr;
}

bool Container::ZipArchive::checkWithUnzipTool(std::uint64_t fileSize) const {
  const auto& log = loggers::preflight();
  const std::filesystem::path url = containerURL().value_or(std::filesystem::path());
  std::string name = fileName(url);
  // unzip reads "[", "*" and "?" in its archive name as a pattern, so it is handed the open file by a
  // name that holds none of them (and never starts with "-").
  auto file = platform::FileManager::defaultManager().openForReading(url);
  std::string path = platform::pathOfOpenFile(file).string();
  if (::access(path.c_str(), R_OK) != 0)
    path = url.is_absolute() ? url.string() : "./" + url.string();
  auto result = platform::runProcess("/usr/bin/unzip", {"-l", "-v", path});
  std::string errorText = platform::validUTF8(result.standardError);
  std::string outputText = platform::validUTF8(result.standardOutput);
  std::string sizeText = platform::byteCountText(static_cast<std::int64_t>(fileSize));

  if (result.exitStatus == 0 && errorText.empty()) {
    log.info("Confirmed that " + name + " (" + sizeText + ") is likely a PKZip file.");
    return true;
  }
  auto lines = nonEmptyLines(errorText);
  if (!lines.empty()) {
    static const std::regex warnings(
        R"(^(warning.*extra bytes at beginning or within zipfile)|( *\(attempting to process anyway\))$)",
        std::regex::ECMAScript | std::regex::icase | std::regex::multiline);
    auto count =
        std::distance(std::sregex_iterator(errorText.begin(), errorText.end(), warnings), std::sregex_iterator());
    if (static_cast<std::size_t>(count) == lines.size()) {
      log.warn("Confirmed that " + name + " (" + sizeText +
               ") is likely a PKZip file, but got some warnings: " + errorText + ", proceeding to next step.");
      return true;
    }
  }
  log.info(name + " appears not to be a zip archive to unzip tool, " + forceSubmitHint() + ". " +
           (errorText.empty() ? outputText : errorText) + ". Err: " + std::to_string(result.exitStatus));
  return false;
}

std::unique_ptr<Container> Container::BasicContainer::make(const std::filesystem::path& url) {
  return std::unique_ptr<Container>(new BasicContainer(url));
}

}  // namespace vouchctl

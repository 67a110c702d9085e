#pragma once
// File-kind detection: whether a file is a zip archive, a flat installer
// package or an MRDX disk image, decided by its content (the name's extension
// only chooses which test runs first).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vouchctl {

// "use 'vouchctl submit --force' to skip this validation and submit anyway"
const std::string& forceSubmitHint();

class Container {
public:
  virtual ~Container() = default;

  // The path extension that names the class ("invalid" for the base).
  static std::string fileExtension() { return "invalid"; }

  const std::optional<std::filesystem::path>& containerURL() const { return containerURL_; }
  void setContainerURL(std::optional<std::filesystem::path> url) { containerURL_ = std::move(url); }

  // Whether container() tests the file's kind (`submit --force` skips it).
  enum class Validation { performed, skipped };

  // The object of the first class that recognises `url`, or null when none
  // does. With the validation skipped a BasicContainer is returned without any
  // test. Throws only when the zip test cannot read the file's attributes.
  static std::unique_ptr<Container> container(const std::filesystem::path& url, Validation validation);

  class DiskImage;
  class FlatPackage;
  class ZipArchive;
  class BasicContainer;

protected:
  explicit Container(std::filesystem::path url) : containerURL_(std::move(url)) {}

private:
  std::optional<std::filesystem::path> containerURL_;
};

// An MRDX disk image: a file whose last 512 bytes begin with "koly" and the
// big-endian version 4.
class Container::DiskImage : public Container {
public:
  static std::string fileExtension() { return "dmg"; }
  // Null when the file is not such an image. Never throws.
  static std::unique_ptr<Container> make(const std::filesystem::path& url);
  // Whether the trailer has the proper magic and version. Throws
  // platform::FileError when the attributes cannot be read or the file opened.
  virtual bool checkMRDXTrailer() const;

protected:
  using Container::Container;
};

// A flat installer package: a xar archive whose table of contents reads.
class Container::FlatPackage : public Container {
public:
  static std::string fileExtension() { return "pkg"; }
  // Null when the file is not a xar archive. Never throws.
  static std::unique_ptr<Container> make(const std::filesystem::path& url);

protected:
  using Container::Container;
};

// A zip archive: opened by the zip reader, or listed by /usr/bin/unzip when it
// is 4 GiB or more.
class Container::ZipArchive : public Container {
public:
  static std::string fileExtension() { return "zip"; }
  // Null when the file is not a zip archive. Throws platform::FileError when
  // the file's attributes cannot be read.
  static std::unique_ptr<Container> make(const std::filesystem::path& url);
  // Whether the unzip tool accepts the file (`fileSize` only for log lines).
  // Throws when the tool cannot be started.
  virtual bool checkWithUnzipTool(std::uint64_t fileSize) const;

protected:
  using Container::Container;
};

// Any file: what --force uses.
class Container::BasicContainer : public Container {
public:
  static std::unique_ptr<Container> make(const std::filesystem::path& url);

protected:
  using Container::Container;
};

}  // namespace vouchctl

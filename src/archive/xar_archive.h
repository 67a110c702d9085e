#pragma once
// Opening a xar archive (flat installer package) with libarchive: the archive
// counts as open once its header and table of contents have been read.

#include <filesystem>
#include <memory>

struct archive;

namespace vouchctl::platform {

class XarArchive {
public:
  // Reads the header and the table of contents of the xar archive at `path`;
  // nothing when the file is not a xar archive or its table of contents is
  // broken. Never throws.
  static std::unique_ptr<XarArchive> open(const std::filesystem::path& path);
  ~XarArchive();
  XarArchive(const XarArchive&) = delete;
  XarArchive& operator=(const XarArchive&) = delete;

private:
  explicit XarArchive(::archive* handle) : handle_(handle) {}
  ::archive* handle_;
};

}  // namespace vouchctl::platform

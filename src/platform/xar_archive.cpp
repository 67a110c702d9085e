#include "platform/xar_archive.h"

#include <archive.h>
#include <archive_entry.h>

namespace vouchctl::platform {

std::unique_ptr<XarArchive> XarArchive::open(const std::filesystem::path& path) {
  archive* handle = archive_read_new();
  if (!handle)
    return nullptr;
  std::unique_ptr<XarArchive> result(new XarArchive(handle));
  if (archive_read_support_format_xar(handle) != ARCHIVE_OK)
    return nullptr;
  if (archive_read_open_filename(handle, path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return nullptr;
  // libarchive reads and inflates the whole table of contents before the first
  // entry, so a broken TOC fails here; an archive with no entries reports EOF.
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(handle, &entry);
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_EOF)
    return nullptr;
  if (archive_format(handle) != ARCHIVE_FORMAT_XAR)
    return nullptr;
  return result;
}

XarArchive::~XarArchive() { archive_read_free(handle_); }

}  // namespace vouchctl::platform

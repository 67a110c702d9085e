#include "archive/xar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vouchctl::platform {
namespace {

// Real tables of contents are kilobytes. libarchive keeps a record of a few hundred bytes for each
// <file> and <ea> element, so the caps on the size and on those elements bound what opening costs.
constexpr std::uint64_t maximumCompressedTOC = 16u << 20;
constexpr std::uint64_t maximumTOC = 8u << 20;
constexpr std::size_t maximumRecordElements = 100000;
constexpr int maximumFileNesting = 32;

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value = value << 8 | bytes[i];
  return value;
}

// libarchive takes gigabytes for some damaged tables of contents (elements nested tens deep, more
// text than the header declares, a table of millions of <file> elements), so the table is looked at
// first: it must inflate to exactly its declared size, hold no more <file> and <ea> elements than the
// cap and nest <file> elements no deeper than any real package. A file that is no xar archive at all
// is left for libarchive to refuse.
bool tableOfContentsIsSane(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::string(header, header + 4) != "xar!")
    return true;
  std::uint64_t headerSize = bigEndian(header + 4, 2);
  std::uint64_t compressed = bigEndian(header + 8, 8);
  std::uint64_t declared = bigEndian(header + 16, 8);
  if (compressed > maximumCompressedTOC || declared > maximumTOC || headerSize < sizeof header)
    return false;
  std::vector<unsigned char> input(compressed);
  in.seekg(static_cast<std::streamoff>(headerSize));
  if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(compressed)))
    return false;
  std::vector<unsigned char> text(declared + 1);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    return false;
  stream.next_in = input.data();
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = text.data();
  stream.avail_out = static_cast<uInt>(text.size());
  int status = inflate(&stream, Z_FINISH);
  std::uint64_t produced = stream.total_out;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || produced != declared)
    return false;
  std::string_view toc(reinterpret_cast<const char*>(text.data()), produced);
  int depth = 0;
  std::size_t records = 0;
  for (std::size_t at = toc.find('<'); at != std::string_view::npos; at = toc.find('<', at + 1)) {
    bool closing = toc.compare(at, 2, "</") == 0;
    std::size_t nameStart = at + (closing ? 2 : 1);
    std::size_t nameEnd = toc.find_first_of("/> \t\r\n", nameStart);
    if (nameEnd == std::string_view::npos)
      break;
    // libarchive knows elements by their local name: a namespace prefix makes no other element.
    std::string_view name = toc.substr(nameStart, nameEnd - nameStart);
    if (auto colon = name.rfind(':'); colon != std::string_view::npos)
      name.remove_prefix(colon + 1);
    if (name != "file" && name != "ea")
      continue;
    if (!closing && ++records > maximumRecordElements)
      return false;
    if (name != "file")
      continue;
    if (closing)
      --depth;
    else if (toc[nameEnd] != '/' && ++depth > maximumFileNesting)
      return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<XarArchive> XarArchive::open(const std::filesystem::path& path) {
  if (!tableOfContentsIsSane(path))
    return nullptr;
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

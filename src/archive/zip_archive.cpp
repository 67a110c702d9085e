/*
 * Asks libzip whether it can open a file and hands back libzip's error text when it cannot.
 */
#include "archive/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

namespace vouchctl::platform {

ZipArchive::OpenResult ZipArchive::open(const std::filesystem::path& path, int flags) {
  struct stat st {};
  // A failed stat falls through, so that zip_open reports a missing file in its own words.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    OpenResult result{false, std::string(zip_error_strerror(&error))};
    zip_error_fini(&error);
    return result;
  }
  // ZIP_RDONLY keeps the reader from ever writing to the file under test.
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), flags | ZIP_RDONLY, &code);
  if (archive) {
    // Discarding closes the archive without writing anything back.
    zip_discard(archive);
    return {true, std::nullopt};
  }
  if (code == ZIP_ER_OK)
    return {false, std::nullopt};
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  OpenResult result{false, std::string(zip_error_strerror(&error))};
  zip_error_fini(&error);
  return result;
}

}  // namespace vouchctl::platform

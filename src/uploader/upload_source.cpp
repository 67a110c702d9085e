/*
 * Records a file's identity when it is opened and compares it later, both through the descriptor
 * and through the path, so that edits in place and a swapped name are both noticed.
 */
#include "uploader/upload_source.h"

#include "uploader/s3_upload_error.h"

namespace vouchctl {

UploadSource UploadSource::of(std::shared_ptr<const platform::FileDescriptor> file, std::filesystem::path path) {
  // Taken before the return statement, which moves `file` and `path` away.
  auto identity = platform::identityOf(*file, path);
  return UploadSource{std::move(file), identity, std::move(path), {}, 0, {}};
}

UploadSource UploadSource::open(const std::filesystem::path& path) {
  return of(std::make_shared<const platform::FileDescriptor>(platform::openRegularFileForReading(path)), path);
}

void UploadSource::checkUnchanged() const {
  auto now = platform::identityOf(*file, path);
  // The open file cannot be swapped, but its name can: then the file of that name is not what was hashed.
  auto named = platform::identityAt(path);
  if (now.sameContents(identity) && named && named->sameFile(identity))
    return;
  // The order matters: `named` must be known to exist before it is dereferenced, and sizes are
  // compared once both identities are known to be the same file. What remains is a change that
  // kept the size.
  std::string change;
  if (!named)
    change = "it was removed or renamed";
  else if (!now.sameFile(identity) || !named->sameFile(identity))
    change = "it was replaced by another file";
  else if (now.size != identity.size)
    change = "its size went from " + std::to_string(identity.size) + " to " + std::to_string(now.size) + " bytes";
  else
    change = "it was modified";
  throw S3UploadError::fileChanged(path.filename().string(), change);
}

}  // namespace vouchctl

#pragma once
// The S3 endpoint override, checked before anything is registered at the
// notary service.

namespace vouchctl {

// Checks VOUCHCTL_S3_ENDPOINT_URL when it is set and logs at notice level that
// it is in force. Throws platform::s3::S3Error when the override is refused, so
// that a submit fails before it creates a submission it cannot upload.
void checkUploadEndpoint();

}  // namespace vouchctl

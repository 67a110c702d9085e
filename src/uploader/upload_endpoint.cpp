/*
 * Builds the notice from the scheme, authority and base path of the override; without an override
 * nothing is logged, and a refused one throws before the notice is written.
 */
#include "uploader/upload_endpoint.h"

#include <cstdlib>
#include <string>

#include "output/lustrel_logger.h"
#include "s3/s3_endpoint.h"

namespace vouchctl {

void checkUploadEndpoint() {
  if (auto endpoint = platform::s3::endpointOverride())
    loggers::upload().notice("Uploading to the S3 endpoint " + endpoint->scheme + "://" + endpoint->authority +
                             endpoint->basePath + " of " + platform::s3::endpointOverrideVariable +
                             " (a testing aid) instead of the bucket's AWS endpoint.");
}

}  // namespace vouchctl

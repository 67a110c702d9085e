// The XML documents of S3 replies: any bytes parse to a reply or to nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "s3/s3_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = vouchctl::platform::s3::parseXmlReply(std::string(reinterpret_cast<const char*>(data), size));
  if (reply) {
    if (reply->rootName.empty())
      __builtin_trap();
    for (const char* name : {"Code", "Message", "RequestId", "UploadId", "ETag", "Location"})
      reply->field(name);
  }
  return 0;
}

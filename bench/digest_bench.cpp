// Prints "<md5>  <sha256>" of the file named by its argument, computed the
// way submit computes them (with the part digests of its multipart upload in
// the same read), so bench/digests can time it and check the result.
#include <exception>
#include <iostream>

#include "submission/file_digests.h"
#include "sys/file_io.h"
#include "uploader/upload_manager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: digest_bench FILE\n";
    return 64;
  }
  try {
    auto file = vouchctl::platform::openRegularFileForReading(argv[1]);
    auto size = vouchctl::platform::identityOf(file, argv[1]).size;
    vouchctl::FileDigests digests(file, argv[1], vouchctl::multipartPartSize(size));
    std::cout << digests.md5 << "  " << digests.sha256 << "\n";
  } catch (const std::exception& error) {
    std::cerr << "digest_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

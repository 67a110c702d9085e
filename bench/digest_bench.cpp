// Prints "<md5>  <sha256>" of the file named by its argument, computed the
// way submit computes them, so bench/digests can time it and check the result.
#include <exception>
#include <iostream>

#include "submission/file_digests.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: digest_bench FILE\n";
    return 64;
  }
  try {
    vouchctl::FileDigests digests(argv[1]);
    std::cout << digests.md5 << "  " << digests.sha256 << "\n";
  } catch (const std::exception& error) {
    std::cerr << "digest_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

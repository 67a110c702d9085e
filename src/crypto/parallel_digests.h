#pragma once
// MD5 and SHA-256 of a whole file and of each of its upload parts, from one read of the file. MD5
// cannot be split across cores, so each digest runs on a thread of its own over the same buffers:
// the pass takes as long as MD5 alone over the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vouchctl::platform {

// Raw digests of one byte range: 16 bytes of MD5, 32 of SHA-256.
struct RangeDigests {
  std::string md5;
  std::string sha256;
};

struct ParallelDigests {
  RangeDigests whole;
  std::vector<RangeDigests> parts;  // by part number from 1; empty when no part size was given
};

// Reads `size` bytes of `fd` from offset 0 with pread (the descriptor's offset is left alone), in
// blocks of `blockSize`, and digests the whole and, when `partSize` is not 0, every `partSize`
// bytes (the last part may be shorter; an empty file has one empty part). Part boundaries may fall
// inside a block; `path` names the file in errors. Throws FileError (Kind::shortRead when the file
// ends early), CryptoError when a digest cannot be computed or the block size is 0.
ParallelDigests digestFile(int fd, const std::filesystem::path& path, std::uint64_t size, std::uint64_t partSize,
                           std::size_t blockSize = 1048576);

}  // namespace vouchctl::platform

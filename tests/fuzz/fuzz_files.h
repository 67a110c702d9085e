#pragma once
// File helpers for fuzz targets that hand their input to code that reads files.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// A fresh private directory under /tmp, removed when the fuzzer exits.
inline std::filesystem::path temporaryDirectory(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(name.data()))
    std::abort();
  static std::filesystem::path made;
  made = name;
  std::atexit([] { std::filesystem::remove_all(made); });
  return made;
}

// Replaces the file's content with the input.
inline void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0)
      std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace fuzz

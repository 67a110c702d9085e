// A keychain file of any content: opening it and reading an item from it give
// an open (locked) keychain or a keychain error, never a crash. The fuzzer has
// no controlling terminal, so no password is asked and the file stays locked
// after it has been parsed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_files.h"

#include "keychain/keychain.h"

namespace {

std::filesystem::path keychainPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::ioctl(tty, TIOCNOTTY);
    ::close(tty);
  }
  keychainPath = fuzz::temporaryDirectory("fuzz-keychain") / "fuzz.keychain";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile(keychainPath, data, size);
  auto opened = vouchctl::platform::openKeychainFile(keychainPath);
  vouchctl::platform::keychainErrorMessage(opened.result);
  if (opened.ok()) {
    if (!opened.value || !*opened.value)
      __builtin_trap();
    const auto& keychain = *opened.value;
    keychain->status();
    auto found = keychain->copyMatching({"label", "account", std::nullopt});
    vouchctl::platform::keychainErrorMessage(found.result);
  }
  return 0;
}

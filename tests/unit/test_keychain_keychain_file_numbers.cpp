// Keychain files whose numbers are not what the format allows (found by fuzzing: a version of 1e99
// was converted to int without a check, which is undefined behaviour): each is an invalid keychain
// with a reason, and the file is left as it is.

#include <gtest/gtest.h>

#include "credentials_test_support.h"
#include "keychain/keychain.h"

using namespace vouchctl;
using vouchctl::testing::readFile;
using vouchctl::testing::runWithoutTerminal;
using vouchctl::testing::TempDir;
using vouchctl::testing::writeFile;

namespace {

std::string keychainWith(const std::string& version, const std::string& n, const std::string& r, const std::string& p) {
  return R"({"format": "vouchctl keychain", "version": )" + version +
         R"(, "kdf": {"algorithm": "scrypt", "salt": "AAAAAAAAAAAAAAAAAAAAAA==", "n": )" + n + R"(, "r": )" + r +
         R"(, "p": )" + p + R"(}, "verifier": {"nonce": "AAAAAAAAAAAAAAAA", "sealed": "AAAA"}, "items": []})";
}

}  // namespace

TEST(KeychainFileNumbers, OutOfRangeOrFractionalNumbersMakeAnInvalidKeychain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {keychainWith("1e99", "16384", "8", "1"), "unsupported keychain version 1e+99"},
      {keychainWith("1.0", "16384", "8", "1"), "unsupported keychain version 1.0"},
      {keychainWith("-1", "16384", "8", "1"), "unsupported keychain version -1"},
      {keychainWith("1", "1e300", "8", "1"), "the file is damaged (field n is not a whole number in range)"},
      {keychainWith("1", "-16384", "8", "1"), "the file is damaged (field n is not a whole number in range)"},
      {keychainWith("1", "16384", "4294967304", "1"), "the file is damaged (field r is not a whole number in range)"},
      {keychainWith("1", "16384", "8", "1.5"), "the file is damaged (field p is not a whole number in range)"},
      {keychainWith("1", "18446744073709551615", "8", "1"),
       "the file is damaged (key derivation parameters out of range)"},
  };
  TempDir dir;
  auto path = dir / "numbers.keychain";
  for (const auto& [content, expectedDetail] : cases) {
    writeFile(path, content);
    // clang 14 cannot capture a structured binding in a lambda.
    const std::string& detail = expectedDetail;
    // In a child without a terminal: the file is parsed, no password is asked.
    int status = runWithoutTerminal([&] {
      auto result = platform::openKeychainFile(path).result;
      if (result.code != platform::keychain_status::invalidKeychain)
        return 1;
      if (result.detail != detail)
        return 2;
      return 0;
    });
    EXPECT_EQ(status, 0) << content;
    EXPECT_EQ(readFile(path), content);
  }

  // The numbers of a real keychain still read.
  writeFile(path, keychainWith("1", "16384", "8", "1"));
  EXPECT_EQ(runWithoutTerminal([&] { return platform::openKeychainFile(path).result.code; }), 0);
}

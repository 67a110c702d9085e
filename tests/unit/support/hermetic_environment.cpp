// Runs the unit tests in an environment of their own. A CI runner or a developer's session sets
// variables that the code under test reads (proxies, certificate stores, AWS settings, the XDG
// directories, a session bus) and has a home that may hold settings of its own; none of them may
// decide a test's result. The tests that need one of them set it themselves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool tiesToThisMachine(std::string_view name) {
  static constexpr std::string_view names[] = {"http_proxy",
                                               "https_proxy",
                                               "HTTP_PROXY",
                                               "HTTPS_PROXY",
                                               "all_proxy",
                                               "ALL_PROXY",
                                               "no_proxy",
                                               "NO_PROXY",
                                               "ftp_proxy",
                                               "FTP_PROXY",
                                               "SSL_CERT_FILE",
                                               "SSL_CERT_DIR",
                                               "CURL_CA_BUNDLE",
                                               "REQUESTS_CA_BUNDLE",
                                               "DBUS_SESSION_BUS_ADDRESS",
                                               "VOUCHCTL_S3_ENDPOINT_URL"};
  for (auto known : names)
    if (name == known)
      return true;
  return name.starts_with("AWS_") || name.starts_with("XDG_");
}

class HermeticEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    std::vector<std::string> found;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view variable(*entry);
      std::string_view name = variable.substr(0, variable.find('='));
      if (tiesToThisMachine(name))
        found.emplace_back(name);
    }
    for (const auto& name : found)
      ::unsetenv(name.c_str());
    std::string pattern = (std::filesystem::temp_directory_path() / "vouchctl-unit-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

private:
  std::filesystem::path home_;
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);
  return true;
}();

}  // namespace

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials/keychain_profiles.h"
#include "credentials_test_support.h"
#include "keychain/keychain.h"
#include "unit/support/fake_file_manager.h"
#include "util/constants.h"

using namespace vouchctl;
using vouchctl::testing::readFile;
using vouchctl::testing::runWithoutTerminal;
using vouchctl::testing::runWithTerminal;
using vouchctl::testing::TempDir;
using vouchctl::testing::writeFile;

namespace {

const std::vector<std::pair<std::string, std::string>> kNewPassword = {{"New password for keychain", "kc-pass"},
                                                                       {"Retype new password", "kc-pass"}};
const std::vector<std::pair<std::string, std::string>> kPassword = {{"Password for keychain", "kc-pass"}};

void saveASP(const std::string& profile, const std::shared_ptr<platform::Keychain>& keychain,
             const appSpecificPasswordCredentials& record, KeychainSync sync = KeychainSync::off) {
  saveCredentials(profile, keychain, sync, [&] { return keychainAttributes(profile, record); });
}

// A keychain file holding one profile, made through a terminal.
void makeKeychain(const std::filesystem::path& path) {
  writeFile(path, "");
  ASSERT_EQ(runWithTerminal(
                [&] {
                  auto keychain = openKeychain(path);
                  saveASP("first", keychain, appSpecificPasswordCredentials("me@example.com", "pw-one", "TEAM1"));
                  return 0;
                },
                kNewPassword),
            0);
}

int statusOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const KeychainStatusError& error) {
    return -error.status() % 256;  // fits an exit status
  } catch (const KeychainError& error) {
    return 200 + static_cast<int>(error.errorCase());
  }
  return 0;
}

}  // namespace

TEST(KeychainFile, SaveUpdateLoadWithModeAndNoClearSecrets) {
  TempDir dir;
  auto path = dir / "test.keychain";
  makeKeychain(path);

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string bytes = readFile(path);
  EXPECT_NE(bytes.find(keychainAccount("first")), std::string::npos);  // attributes readable
  EXPECT_EQ(bytes.find("pw-one"), std::string::npos);
  EXPECT_EQ(bytes.find("me@example.com"), std::string::npos);

  std::string transcript;
  int status = runWithTerminal(
      [&] {
        auto keychain = openKeychain(path);
        auto loaded = loadCredentials("first", keychain);
        auto* asp = dynamic_cast<const appSpecificPasswordCredentials*>(loaded.get());
        if (!asp || asp->password != "pw-one" || asp->corvaneId != "me@example.com")
          return 10;
        saveASP("first", keychain, appSpecificPasswordCredentials("me@example.com", "pw-two", "TEAM1"));
        saveCredentials("api", keychain, KeychainSync::off, [] {
          return keychainAttributes("api", portelloAPICredentials("PEM BYTES", "KEYID1", "issuer"));
        });
        auto updated = loadCredentials("first", keychain);
        if (dynamic_cast<const appSpecificPasswordCredentials&>(*updated).password != "pw-two")
          return 11;
        auto api = loadCredentials("api", keychain);
        if (dynamic_cast<const portelloAPICredentials&>(*api).privateKey != "PEM BYTES")
          return 12;
        return 0;
      },
      kPassword, &transcript);
  EXPECT_EQ(status, 0) << transcript;
  EXPECT_EQ(transcript.find("kc-pass"), std::string::npos);  // typed without echo
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One item per profile and kind; no temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(KeychainFile, LockedWithoutTerminalOrWithEmptyAnswer) {
  TempDir dir;
  auto path = dir / "locked.keychain";
  makeKeychain(path);
  auto lockedCase = 200 + static_cast<int>(KeychainError::Case::keychainLocked);
  EXPECT_EQ(runWithoutTerminal([&] { return statusOf([&] { openKeychain(path); }); }), lockedCase);
  EXPECT_EQ(runWithTerminal([&] { return statusOf([&] { openKeychain(path); }); }, {{"Password for keychain", ""}}),
            lockedCase);
  try {
    throw KeychainError::keychainLocked("locked.keychain", path);
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.description(), "The locked.keychain is locked.");
    EXPECT_EQ(*error.recoverySuggestion(), "Run the command on a terminal to type the password of " + path.string() +
                                               ", or give the password as one line on standard input.");
  }
}

TEST(KeychainFile, OwnErrorsForWrongPasswordForeignFileAndDamage) {
  TempDir dir;
  auto path = dir / "k.keychain";
  makeKeychain(path);
  EXPECT_EQ(runWithTerminal([&] { return statusOf([&] { openKeychain(path); }); }, {{"Password for keychain", "no"}}),
            25293 % 256);

  auto foreign = dir / "notes.txt";
  writeFile(foreign, "just some text\n");
  EXPECT_EQ(runWithoutTerminal([&] { return statusOf([&] { openKeychain(foreign); }); }), 25295 % 256);
  EXPECT_EQ(readFile(foreign), "just some text\n");

  // Damaged after it was opened: the save reports it and leaves the file alone.
  int status = runWithTerminal(
      [&] {
        auto keychain = openKeychain(path);
        writeFile(path, "{\"format\": \"vouchctl keychain\", \"version\": 1}");
        return statusOf([&] { saveASP("second", keychain, appSpecificPasswordCredentials("a", "b", "c")); });
      },
      kPassword);
  EXPECT_EQ(status, 25295 % 256);
  EXPECT_EQ(readFile(path), "{\"format\": \"vouchctl keychain\", \"version\": 1}");

  try {
    throw keychainError(-25300, platform::keychainErrorMessage({-25300, ""}));
  } catch (const KeychainStatusError& error) {
    EXPECT_EQ(error.description(),
              "An error occurred while accessing the keychain. The specified item could not be found in the keychain.");
  }
}

TEST(KeychainFile, NewKeychainNeedsMatchingPasswordsOnATerminal) {
  TempDir dir;
  auto path = dir / "new.keychain";
  writeFile(path, "");
  auto save = [&] {
    return statusOf([&] { saveASP("prof", openKeychain(path), appSpecificPasswordCredentials("a", "b", "c")); });
  };
  EXPECT_EQ(runWithoutTerminal(save), 25308 % 256);
  EXPECT_EQ(runWithTerminal(save, {{"New password", "one"}, {"Retype", "two"}}), 25293 % 256);
  EXPECT_EQ(readFile(path), "");
  // A lookup in a new keychain finds nothing and asks nothing.
  EXPECT_EQ(runWithoutTerminal([&] { return statusOf([&] { loadCredentials("prof", openKeychain(path)); }); }),
            25300 % 256);
}

TEST(KeychainFile, PasswordAsALineOfStandardInput) {
  TempDir dir;
  auto path = dir / "ci.keychain";
  writeFile(path, "");
  auto save = [&] {
    return statusOf([&] { saveASP("prof", openKeychain(path), appSpecificPasswordCredentials("a", "pw", "c")); });
  };
  // A new keychain takes its password from one line, asked once.
  EXPECT_EQ(runWithoutTerminal(save, "\n"), 25308 % 256);
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(runWithoutTerminal(save, "ci pass\r\nnot read\n"), 0);
  EXPECT_EQ(readFile(path).find("ci pass"), std::string::npos);

  auto load = [&] {
    return statusOf([&] {
      auto loaded = loadCredentials("prof", openKeychain(path));
      if (dynamic_cast<const appSpecificPasswordCredentials&>(*loaded).password != "pw")
        throw std::runtime_error("wrong credentials");
    });
  };
  auto locked = 200 + static_cast<int>(KeychainError::Case::keychainLocked);
  const std::pair<std::string, int> cases[] = {
      {"ci pass\n", 0},
      {"ci pass\r\n", 0},
      {"ci pass", 0},
      {"", locked},
      {"\n", locked},
      {"\r\n", locked},
      {"ci pass \n", 25293 % 256},
      {"CI PASS\n", 25293 % 256},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(runWithoutTerminal(load, input), expected) << "input: " << input;
}

TEST(KeychainFile, ConcurrentWritersLoseNoItem) {
  TempDir dir;
  auto path = dir / "shared.keychain";
  makeKeychain(path);
  constexpr int kWriters = 6;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = runWithTerminal(
          [&] {
            auto keychain = openKeychain(path);
            for (int round = 0; round < 3; ++round)
              saveASP("writer" + std::to_string(i), keychain,
                      appSpecificPasswordCredentials("w" + std::to_string(i), "round" + std::to_string(round), "TEAM"));
            return 0;
          },
          kPassword);
      _exit(status);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int status = runWithTerminal(
      [&] {
        auto keychain = openKeychain(path);
        loadCredentials("first", keychain);
        for (int i = 0; i < kWriters; ++i) {
          auto loaded = loadCredentials("writer" + std::to_string(i), keychain);
          if (dynamic_cast<const appSpecificPasswordCredentials&>(*loaded).password != "round2")
            return 20 + i;
        }
        return 0;
      },
      kPassword);
  EXPECT_EQ(status, 0);
}

TEST(KeychainFile, ServiceAttributesOfEveryForm) {
  TempDir dir;
  auto path = dir / "odd.keychain";
  makeKeychain(path);
  int status = runWithTerminal(
      [&] {
        auto opened = platform::openKeychainFile(path);
        if (!opened.ok())
          return 30;
        std::shared_ptr<platform::Keychain> keychain = *opened.value;
        auto api = portelloAPICredentials("PEM", "KID", "ISS");
        auto payload = platform::plistBinary({api.encoded()});
        auto add = [&](const std::string& profile, std::optional<std::string> service, std::string data) {
          platform::KeychainItem item{programIdentifier, keychainAccount(profile), std::move(service), std::move(data)};
          return keychain->add(item, std::nullopt).ok();
        };
        if (!add("dotted", "com.example.portello", payload) || !add("trailing", "portello.", payload) ||
            !add("upper", "Portello", payload) || !add("empty", "", payload) ||
            !add("noservice", std::nullopt, payload) || !add("garbage", "portello", "not a plist") ||
            !add("otherkind", "appSpecificPassword", payload))
          return 31;
        if (loadCredentials("dotted", keychain)->identifier() != "KID")
          return 32;
        if (loadCredentials("trailing", keychain)->identifier() != "KID")
          return 33;
        auto unexpected = 200 + static_cast<int>(KeychainError::Case::unexpectedKeychainService);
        if (statusOf([&] { loadCredentials("upper", keychain); }) != unexpected)
          return 34;
        if (statusOf([&] { loadCredentials("empty", keychain); }) != unexpected)
          return 35;
        auto missingService = 200 + static_cast<int>(KeychainError::Case::missingKeychainService);
        if (statusOf([&] { loadCredentials("noservice", keychain); }) != missingService)
          return 36;
        try {
          loadCredentials("garbage", keychain);
          return 37;
        } catch (const CredentialDecodingError&) {
        }
        try {
          loadCredentials("otherkind", keychain);  // an API-key payload lacks corvaneId
          return 38;
        } catch (const CredentialDecodingError&) {
        }
        return 0;
      },
      kPassword);
  EXPECT_EQ(status, 0);
}

TEST(KeychainFile, ASaveCleansBothKindsLeftUnderOneProfileName) {
  TempDir dir;
  auto path = dir / "kinds.keychain";
  makeKeychain(path);  // "first" holds an app-specific password
  auto items = [&] {
    std::string bytes = readFile(path), account = "\"" + keychainAccount("first") + "\"";
    int count = 0;
    for (auto at = bytes.find(account); at != std::string::npos; at = bytes.find(account, at + 1))
      ++count;
    return count;
  };
  int status = runWithTerminal(
      [&] {
        auto opened = platform::openKeychainFile(path);
        if (!opened.ok())
          return 40;
        std::shared_ptr<platform::Keychain> keychain = *opened.value;
        // An API key beside it, as an earlier version could leave the name.
        auto api = portelloAPICredentials("PEM", "KID", "ISS");
        platform::KeychainItem item{programIdentifier, keychainAccount("first"), "portello",
                                    platform::plistBinary({api.encoded()})};
        if (!keychain->add(item, std::nullopt).ok())
          return 41;
        if (items() != 2)
          return 42;
        saveASP("first", keychain, appSpecificPasswordCredentials("me@example.com", "pw-two", "TEAM1"));
        auto loaded = loadCredentials("first", keychain);
        if (dynamic_cast<const appSpecificPasswordCredentials&>(*loaded).password != "pw-two")
          return 43;
        return 0;
      },
      kPassword);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(items(), 1);
}

TEST(KeychainFile, FileFaultsAreTheUsersErrorsAndLeaveTheFileAlone) {
  TempDir dir;
  auto path = dir / "k.keychain";
  makeKeychain(path);
  const std::string before = readFile(path);
  const std::string prefix = "An error occurred while accessing the keychain. ";
  enum class When { opening, saving };
  struct Case {
    const char* name;
    When when;
    std::function<void(vouchctl::testing::FaultyFileManager&)> fault;
    std::string description;
  } cases[] = {
      {"open denied", When::opening, [](auto& files) { files.openError = EACCES; },
       prefix + "An I/O error occurred: cannot read " + path.string() + " (Permission denied)."},
      {"read fails", When::opening, [](auto& files) { files.readError = EIO; },
       prefix + "An I/O error occurred: cannot read " + path.string() + " (Input/output error)."},
      {"file ends early", When::opening, [](auto& files) { files.endsAt = 40; },
       prefix + "The specified keychain is not a valid keychain file: the file is damaged ("},
      {"disk full", When::saving, [](auto& files) { files.writeError = ENOSPC; },
       prefix + "An I/O error occurred: cannot write " + path.string() + ": No space left on device."},
      {"write denied", When::saving, [](auto& files) { files.writeError = EACCES; },
       prefix + "An I/O error occurred: cannot write " + path.string() + ": Permission denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = dir / "seen";
    auto body = [&] {
      vouchctl::testing::FaultyFileManager files;
      std::string description = "<no error>";
      try {
        if (c.when == When::opening)
          c.fault(files);
        auto keychain = openKeychain(path);
        c.fault(files);
        saveASP("second", keychain, appSpecificPasswordCredentials("a@example.com", "b", "TEAM2"));
      } catch (const Error& error) {
        description = error.description();
      }
      writeFile(seen, description);
      return 0;
    };
    ASSERT_EQ(c.when == When::opening ? runWithoutTerminal(body) : runWithTerminal(body, kPassword), 0);
    // A file cut short is named damaged, followed by what the JSON parser says.
    std::string description = readFile(seen);
    if (c.description.back() == '(')
      description.resize(std::min(description.size(), c.description.size()));
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(readFile(path), before);
  }
}

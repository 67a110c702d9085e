// Keychain files of our own format (see README, "Keychain files"): a JSON
// document with readable item attributes and item data sealed with
// AES-256-GCM under a key that scrypt derives from the keychain's password.
// Every write re-reads the file under an exclusive advisory lock and replaces
// it atomically (file_io), at the real file when the path goes through links.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "keychain/keychain.h"
#include "sys/file_io.h"
#include "sys/file_manager.h"
#include "sys/terminal.h"

namespace vouchctl::platform {
namespace {

using nlohmann::json;

constexpr const char* kFormat = "vouchctl keychain";
constexpr int kVersion = 1;
constexpr const char* kGenericPasswordClass = "genericPassword";
constexpr const char* kVerifierContext = "vouchctl keychain v1 password check";
constexpr std::uint64_t kScryptN = 1u << 15;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
// Bounds for parameters read from a file, so that a hostile file cannot make
// the key derivation take unbounded memory or time.
constexpr std::uint64_t kMaxScryptN = 1u << 20;
constexpr std::uint32_t kMaxScryptR = 32;
constexpr std::uint32_t kMaxScryptP = 16;
constexpr std::size_t kMaxFileSize = 64u << 20;
constexpr const char* kGivePassword = " (type it on a terminal, or give it as one line of standard input)";

std::string errnoText(int error) { return std::strerror(error); }

// What makes a file no keychain of this format; the text says which field.
class DamagedFileError : public LocalizedError {
public:
  explicit DamagedFileError(const std::string& text) : LocalizedError(text) {}
};

// Key material wiped when it goes away.
struct SecretBytes {
  std::string bytes;
  ~SecretBytes() { wipe(); }
  void wipe() {
    if (!bytes.empty())
      secureErase(bytes.data(), bytes.size());
    bytes.clear();
  }
};

// Where a keychain's password comes from: the terminal when standard input is
// one, so that it is typed without echo, else a line of standard input, so
// that jobs without a terminal can open a keychain.
enum class PasswordSource { terminal, standardInput };

PasswordSource passwordSource() {
  return isTerminal(STDIN_FILENO) ? PasswordSource::terminal : PasswordSource::standardInput;
}

// Asks on the terminal, or reads a line of standard input without a prompt;
// nothing when neither gives an answer. The answer's only remaining copy is
// the returned one, wiped when it goes.
std::optional<SecretBytes> askSecret(const std::string& prompt) {
  std::optional<std::string> answer =
      passwordSource() == PasswordSource::terminal ? readPasswordFromTerminal(prompt) : readSecretLine();
  if (!answer)
    return std::nullopt;
  std::optional<SecretBytes> secret;
  secret.emplace();
  secret->bytes = *answer;
  secureErase(answer->data(), answer->size());
  return secret;
}

struct KdfParameters {
  std::string salt;
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  bool operator==(const KdfParameters&) const = default;
};

struct StoredItem {
  std::string itemClass = kGenericPasswordClass;
  std::string label;
  std::string account;
  std::optional<std::string> service;
  bool synchronizable = false;
  std::string nonce;
  std::string sealed;
};

struct Contents {
  bool isNew = true;  // an empty file: no password yet
  KdfParameters kdf;
  std::string verifierNonce;
  std::string verifierSealed;
  std::vector<StoredItem> items;
};

std::string itemAssociatedData(const StoredItem& item) {
  json context = {kFormat,    kVersion,     item.itemClass,
                  item.label, item.account, item.service ? json(*item.service) : json(nullptr)};
  return context.dump();
}

std::string decodeField(const json& object, const char* key) {
  const auto& text = object.at(key).get_ref<const std::string&>();
  auto decoded = base64Decode(text);
  if (!decoded)
    throw DamagedFileError(std::string("field ") + key + " is not Base64");
  return *decoded;
}

// A whole number of the file that fits T. The JSON library would convert a
// fraction or an out-of-range number without a check (undefined for 1e99).
template <typename T> T integerField(const json& object, const char* key) {
  const json& value = object.at(key);
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number))
      return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number))
      return static_cast<T>(number);
  }
  throw DamagedFileError(std::string("field ") + key + " is not a whole number in range");
}

// Parses the file's bytes; a failure (invalidKeychain) names what is wrong.
KeychainAnswer<Contents> parseContents(const std::string& bytes) {
  Contents contents;
  if (bytes.empty())
    return contents;
  try {
    json document = json::parse(bytes);
    if (!document.is_object() || document.value("format", "") != kFormat)
      return KeychainResult{keychain_status::invalidKeychain, "it is not a vouchctl keychain"};
    if (!document.at("version").is_number_integer() || document.at("version") != kVersion)
      return KeychainResult{keychain_status::invalidKeychain,
                            "unsupported keychain version " + document.at("version").dump()};
    const json& kdf = document.at("kdf");
    if (kdf.at("algorithm").get<std::string>() != "scrypt")
      throw DamagedFileError("unknown key derivation");
    contents.kdf.salt = decodeField(kdf, "salt");
    contents.kdf.n = integerField<std::uint64_t>(kdf, "n");
    contents.kdf.r = integerField<std::uint32_t>(kdf, "r");
    contents.kdf.p = integerField<std::uint32_t>(kdf, "p");
    if (contents.kdf.n < 2 || (contents.kdf.n & (contents.kdf.n - 1)) != 0 || contents.kdf.n > kMaxScryptN ||
        contents.kdf.r == 0 || contents.kdf.r > kMaxScryptR || contents.kdf.p == 0 || contents.kdf.p > kMaxScryptP ||
        contents.kdf.salt.size() < 16)
      throw DamagedFileError("key derivation parameters out of range");
    const json& verifier = document.at("verifier");
    contents.verifierNonce = decodeField(verifier, "nonce");
    contents.verifierSealed = decodeField(verifier, "sealed");
    for (const json& entry : document.at("items")) {
      StoredItem item;
      item.itemClass = entry.at("class").get<std::string>();
      item.label = entry.at("label").get<std::string>();
      item.account = entry.at("account").get<std::string>();
      if (entry.contains("service") && !entry.at("service").is_null())
        item.service = entry.at("service").get<std::string>();
      item.synchronizable = entry.value("synchronizable", false);
      item.nonce = decodeField(entry, "nonce");
      item.sealed = decodeField(entry, "data");
      contents.items.push_back(std::move(item));
    }
    contents.isNew = false;
    return contents;
  } catch (const std::exception& error) {
    return KeychainResult{keychain_status::invalidKeychain, std::string("the file is damaged (") + error.what() + ")"};
  }
}

std::string serialize(const Contents& contents) {
  json items = json::array();
  for (const StoredItem& item : contents.items) {
    json entry = {{"class", item.itemClass},           {"label", item.label},
                  {"account", item.account},           {"service", item.service ? json(*item.service) : json(nullptr)},
                  {"nonce", base64Encode(item.nonce)}, {"data", base64Encode(item.sealed)}};
    if (item.synchronizable)
      entry["synchronizable"] = true;
    items.push_back(std::move(entry));
  }
  json document = {
      {"format", kFormat},
      {"version", kVersion},
      {"kdf",
       {{"algorithm", "scrypt"},
        {"salt", base64Encode(contents.kdf.salt)},
        {"n", contents.kdf.n},
        {"r", contents.kdf.r},
        {"p", contents.kdf.p}}},
      {"verifier",
       {{"nonce", base64Encode(contents.verifierNonce)}, {"sealed", base64Encode(contents.verifierSealed)}}},
      {"items", items},
  };
  return document.dump(2) + "\n";
}

// The whole file behind `fd` from its start.
KeychainAnswer<std::string> readAll(const FileDescriptor& fd, const std::filesystem::path& path) {
  try {
    return FileManager::defaultManager().readWhole(fd, kMaxFileSize, path);
  } catch (const FileError& error) {
    if (error.kind == FileError::Kind::tooLarge)
      return KeychainResult{keychain_status::invalidKeychain, "the file is too large"};
    return KeychainResult{keychain_status::ioError,
                          "cannot read " + path.string() + " (" + errnoText(error.errorCode) + ")"};
  }
}

KeychainAnswer<FileDescriptor> openForReading(const std::filesystem::path& path) {
  try {
    return FileManager::defaultManager().openForReading(path);
  } catch (const FileError& error) {
    if (error.kind == FileError::Kind::notRegularFile)
      return KeychainResult{keychain_status::invalidKeychain, path.string() + " is not a regular file"};
    if (error.errorCode == ENOENT)
      return KeychainResult{keychain_status::noSuchKeychain, path.string()};
    return KeychainResult{keychain_status::ioError,
                          "cannot read " + path.string() + " (" + errnoText(error.errorCode) + ")"};
  }
}

class KeychainFile final : public Keychain {
public:
  explicit KeychainFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads the file and, unless it is a new keychain, asks for its password.
  KeychainResult open() {
    try {
      file_ = replacementTarget(path_);
    } catch (const FileError& error) {
      return {keychain_status::ioError, std::string("cannot open ") + error.what()};
    }
    KeychainAnswer<Contents> read = reread();
    if (!read.ok())
      return read.result;
    contents_ = std::move(*read.value);
    if (contents_.isNew) {
      unlocked_ = true;
      return {};
    }
    std::optional<SecretBytes> secret = askSecret("Password for keychain " + path_.filename().string() + ": ");
    if (!secret || secret->bytes.empty())
      return {};  // stays locked
    try {
      key_.bytes = scryptKey(secret->bytes, contents_.kdf.salt, contents_.kdf.n, contents_.kdf.r, contents_.kdf.p, 32);
    } catch (const CryptoError& error) {
      return {keychain_status::invalidKeychain, error.what()};
    }
    if (!verifies(contents_, key_.bytes)) {
      key_.wipe();
      return {keychain_status::authorizationFailed, "wrong password for keychain " + path_.filename().string()};
    }
    unlocked_ = true;
    return {};
  }

  KeychainAnswer<unsigned> status() override {
    unsigned bits = 0;
    if (unlocked_)
      bits = keychain_status_bits::unlocked | keychain_status_bits::readable;
    if (unlocked_ && ::access(file_.c_str(), W_OK) == 0)
      bits |= keychain_status_bits::writable;
    return bits;
  }

  KeychainAnswer<std::string> path() override { return path_.string(); }

  KeychainAnswer<KeychainItem> copyMatching(const KeychainQuery& query) override {
    // Read the current file so that writes of other processes are seen.
    KeychainAnswer<Contents> current = reread();
    if (!current.ok())
      return current.result;
    for (const StoredItem& stored : current.value->items) {
      if (!matches(stored, query))
        continue;
      if (!unlocked_ || key_.bytes.empty())
        return KeychainResult{keychain_status::interactionNotAllowed, "the keychain is locked"};
      auto data = aes256GCMOpen(key_.bytes, stored.nonce, stored.sealed, itemAssociatedData(stored));
      if (!data)
        return KeychainResult{keychain_status::decodeError, "the item's data does not open with this keychain's key"};
      return KeychainItem{stored.label, stored.account, stored.service, std::move(*data), stored.synchronizable};
    }
    return KeychainResult{keychain_status::itemNotFound, ""};
  }

  // The new data and the removal of what it supersedes are one replacement of the file.
  KeychainResult update(const KeychainQuery& query, const KeychainUpdate& update,
                        const std::optional<KeychainQuery>& superseded) override {
    return modify(Adds::no, [&](Contents& contents) -> KeychainResult {
      bool found = false;
      for (StoredItem& stored : contents.items) {
        if (!matches(stored, query))
          continue;
        found = true;
        if (update.synchronizable)
          stored.synchronizable = *update.synchronizable;
        stored.nonce = randomBytes(12);
        stored.sealed = aes256GCMSeal(key_.bytes, stored.nonce, update.data, itemAssociatedData(stored));
      }
      if (!found)
        return {keychain_status::itemNotFound, ""};
      removeSuperseded(contents, superseded, query);
      return {};
    });
  }

  KeychainResult add(const KeychainItem& item, const std::optional<KeychainQuery>& superseded) override {
    return modify(Adds::yes, [&](Contents& contents) -> KeychainResult {
      KeychainQuery added{item.label, item.account, item.service};
      for (const StoredItem& stored : contents.items)
        if (stored.label == item.label && stored.account == item.account && stored.service == item.service)
          return {keychain_status::duplicateItem, ""};
      removeSuperseded(contents, superseded, added);
      StoredItem stored;
      stored.label = item.label;
      stored.account = item.account;
      stored.service = item.service;
      stored.synchronizable = item.synchronizable;
      stored.nonce = randomBytes(12);
      stored.sealed = aes256GCMSeal(key_.bytes, stored.nonce, item.data.value_or(""), itemAssociatedData(stored));
      contents.items.push_back(std::move(stored));
      return {};
    });
  }

private:
  static bool matches(const StoredItem& stored, const KeychainQuery& query) {
    return stored.itemClass == kGenericPasswordClass && stored.label == query.label &&
           stored.account == query.account && (!query.service || stored.service == query.service);
  }

  // Drops the items that match `superseded` but not `kept`.
  static void removeSuperseded(Contents& contents, const std::optional<KeychainQuery>& superseded,
                               const KeychainQuery& kept) {
    if (superseded)
      std::erase_if(contents.items,
                    [&](const StoredItem& stored) { return matches(stored, *superseded) && !matches(stored, kept); });
  }

  static bool verifies(const Contents& contents, const std::string& key) {
    return aes256GCMOpen(key, contents.verifierNonce, contents.verifierSealed, kVerifierContext).has_value();
  }

  KeychainAnswer<Contents> reread() {
    KeychainAnswer<FileDescriptor> fd = openForReading(file_);
    if (!fd.ok())
      return fd.result;
    return readContents(*fd.value);
  }

  // Reads and parses the whole file behind `fd`; a damaged file is reported, never changed.
  KeychainAnswer<Contents> readContents(const FileDescriptor& fd) {
    KeychainAnswer<std::string> bytes = readAll(fd, path_);
    if (!bytes.ok())
      return bytes.result;
    return parseContents(*bytes.value);
  }

  // Locks the file itself. A writer that renamed a new file into place while
  // we waited leaves us holding the old inode, so compare and retry.
  KeychainAnswer<FileDescriptor> lock() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      FileDescriptor candidate(::open(file_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!candidate) {
        int error = errno;
        if (error == ENOENT)
          return KeychainResult{keychain_status::noSuchKeychain, path_.string()};
        if (error == EACCES || error == EROFS || error == EPERM)
          return KeychainResult{keychain_status::readOnly,
                                "cannot write " + path_.string() + " (" + errnoText(error) + ")"};
        return KeychainResult{keychain_status::ioError,
                              "cannot open " + path_.string() + " (" + errnoText(error) + ")"};
      }
      while (::flock(candidate.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
          return KeychainResult{keychain_status::ioError,
                                "cannot lock " + path_.string() + " (" + errnoText(errno) + ")"};
      }
      struct stat locked {
      }, current{};
      if (::fstat(candidate.get(), &locked) != 0)
        return KeychainResult{keychain_status::ioError,
                              "cannot read " + path_.string() + " (" + errnoText(errno) + ")"};
      if (!S_ISREG(locked.st_mode))
        return KeychainResult{keychain_status::invalidKeychain, path_.string() + " is not a regular file"};
      if (::stat(file_.c_str(), &current) == 0 && current.st_ino == locked.st_ino && current.st_dev == locked.st_dev) {
        return candidate;
      }
    }
    return KeychainResult{keychain_status::ioError, "cannot lock " + path_.string() + " (it keeps being replaced)"};
  }

  // Sets the password of a new keychain: asked twice on the terminal, or one
  // line of standard input.
  KeychainResult chooseNewPassword() {
    std::string name = path_.filename().string();
    PasswordSource source = passwordSource();
    std::optional<SecretBytes> password = askSecret("New password for keychain " + name + ": ");
    if (!password || (source == PasswordSource::standardInput && password->bytes.empty()))
      return {keychain_status::interactionNotAllowed, "no password for the new keychain " + name + kGivePassword};
    if (password->bytes.empty())
      return {keychain_status::authorizationFailed, "the new password is empty"};
    if (source == PasswordSource::standardInput) {
      newPassword_.bytes = password->bytes;
      return {};
    }
    std::optional<SecretBytes> again = askSecret("Retype new password for keychain " + name + ": ");
    if (!again || !constantTimeEquals(password->bytes, again->bytes))
      return {keychain_status::authorizationFailed, "the passwords do not match"};
    newPassword_.bytes = password->bytes;
    return {};
  }

  // Derives the key for `contents` from a password asked again.
  KeychainResult unlockAgain(const Contents& contents) {
    std::string name = path_.filename().string();
    std::optional<SecretBytes> password = askSecret("Password for keychain " + name + ": ");
    if (!password)
      return {keychain_status::interactionNotAllowed, "no password for the keychain " + name + kGivePassword};
    if (password->bytes.empty())
      return {keychain_status::interactionNotAllowed, "the keychain is locked"};
    key_.bytes = scryptKey(password->bytes, contents.kdf.salt, contents.kdf.n, contents.kdf.r, contents.kdf.p, 32);
    if (!verifies(contents, key_.bytes)) {
      key_.wipe();
      return {keychain_status::authorizationFailed, "wrong password for keychain " + name};
    }
    return {};
  }

  enum class Adds { no, yes };

  template <typename Change> KeychainResult modify(Adds adds, Change change) {
    if (!unlocked_)
      return {keychain_status::interactionNotAllowed, "the keychain is locked"};
    KeychainAnswer<FileDescriptor> fd = lock();
    if (!fd.ok())
      return fd.result;
    KeychainAnswer<Contents> read = readContents(*fd.value);
    if (!read.ok())
      return read.result;
    Contents& contents = *read.value;
    KeychainResult result;

    ReplacementMode mode = contents.isNew ? ReplacementMode::useNewMode : ReplacementMode::keepExisting;
    try {
      if (contents.isNew) {
        // Nothing to update in a new keychain; only an add sets its password.
        if (adds == Adds::no)
          return {keychain_status::itemNotFound, ""};
        if (key_.bytes.empty() || contents_.isNew) {
          result = chooseNewPassword();
          if (!result.ok())
            return result;
          contents.kdf = KdfParameters{randomBytes(16)};
          key_.bytes =
              scryptKey(newPassword_.bytes, contents.kdf.salt, contents.kdf.n, contents.kdf.r, contents.kdf.p, 32);
          newPassword_.wipe();
        } else {
          contents.kdf = contents_.kdf;
        }
        contents.verifierNonce = randomBytes(12);
        contents.verifierSealed = aes256GCMSeal(key_.bytes, contents.verifierNonce, "", kVerifierContext);
        contents.isNew = false;
      } else if (key_.bytes.empty() || !(contents.kdf == contents_.kdf) || !verifies(contents, key_.bytes)) {
        // Another process created or re-keyed this keychain since we read it.
        key_.wipe();
        result = unlockAgain(contents);
        if (!result.ok())
          return result;
      }
      result = change(contents);
    } catch (const CryptoError& error) {
      return {keychain_status::ioError, error.what()};
    }
    if (!result.ok())
      return result;
    result = replaceFile(serialize(contents), mode);
    if (result.ok())
      contents_ = std::move(contents);
    return result;
  }

  // Replaces the real file, also when the keychain was named through links.
  // A keychain that gets its first password becomes private to its owner.
  KeychainResult replaceFile(const std::string& bytes, ReplacementMode mode) {
    try {
      FileManager::defaultManager().replaceFile(file_, bytes, mode, S_IRUSR | S_IWUSR);
    } catch (const FileError& error) {
      return {keychain_status::ioError, std::string("cannot write ") + error.what()};
    }
    return {};
  }

  std::filesystem::path path_;  // as the user named it
  std::filesystem::path file_;  // the real file behind any links
  Contents contents_;
  SecretBytes key_;
  SecretBytes newPassword_;
  bool unlocked_ = false;
};

}  // namespace

KeychainAnswer<std::shared_ptr<Keychain>> openKeychainFile(const std::filesystem::path& path) {
  auto file = std::make_shared<KeychainFile>(path);
  KeychainResult result = file->open();
  if (!result.ok())
    return result;
  return std::shared_ptr<Keychain>(std::move(file));
}

}  // namespace vouchctl::platform

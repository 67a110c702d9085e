#include "credentials/input_validation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "output/lustrel_logger.h"
#include "sys/file_io.h"
#include "sys/file_manager.h"
#include "text/unicode.h"
#include "util/error.h"

namespace vouchctl {
namespace fs = std::filesystem;

namespace {

std::string homeDirectory(const std::string& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home)
      return home;
    if (auto* pw = getpwuid(getuid()))
      return pw->pw_dir;
    return {};
  }
  if (auto* pw = getpwnam(user.c_str()))
    return pw->pw_dir;
  return {};
}

std::string standardizedPath(std::string_view input) {
  std::string path(input);
  if (!path.empty() && path[0] == '~') {
    auto slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeDirectory(user);
    if (!home.empty())
      path = home + (slash == std::string::npos ? "" : path.substr(slash));
  }
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == ".." && absolute) {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i)
    result += (i ? "/" : "") + parts[i];
  return result;
}

}  // namespace

fs::path validatedFileURL(std::string_view path, FileMustExist mustExist) {
  std::string standardized = standardizedPath(path);
  fs::path url = standardized;
  if (url.is_relative()) {
    std::error_code ec;
    url = fs::current_path(ec) / url;
  }
  if (mustExist == FileMustExist::no)
    return url;
  const auto& files = platform::FileManager::defaultManager();
  if (!files.fileExists(url))
    throw ValidationError(errorText(LocalizedError("The file couldn\u2019t be opened because there is no such file."),
                                    LustrelFakePrivacy::automatic, RecoverySuggestion::appended));
  if (!files.isReadableFile(url))
    throw ValidationError(
        errorText(LocalizedError("The file couldn\u2019t be opened because you don\u2019t have permission to view it."),
                  LustrelFakePrivacy::automatic, RecoverySuggestion::appended));
  // stat, never open: opening a FIFO without a writer would wait forever.
  try {
    files.requireRegularFile(url);
  } catch (const platform::FileError& error) {
    throw ValidationError(error.what());
  }
  return url;
}

namespace {

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::vector<std::string> invalidCharacters(std::string_view text, std::optional<std::string_view> extra) {
  std::set<char32_t> extraSet;
  if (extra)
    for (char32_t c : platform::decodeUTF8(*extra))
      extraSet.insert(c);
  std::set<std::string> offending;
  for (char32_t c : platform::decodeUTF8(text)) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    if (extraSet.count(c) || isNewline(c) || platform::isControlOrFormat(c) || platform::isNoncharacterOrUnassigned(c))
      offending.insert(platform::encodeUTF8(c));
  }
  std::vector<std::string> names;
  if (offending.empty())
    return names;
  // Only characters of a single code point are reported: a forbidden code
  // point inside a larger cluster (a CR LF pair, a combining sequence) is not.
  for (const auto& character : platform::graphemeClusters(text))
    if (offending.count(character))
      names.push_back(unicodeDisplayName(character));
  return names;
}

std::string unicodeDisplayName(std::string_view character) {
  std::string result;
  for (char32_t c : platform::decodeUTF8(character)) {
    if (auto name = platform::characterName(c))
      result = platform::capitalizedWords(*name);
    else
      result = platform::encodeUTF8(c);
  }
  return result;
}

std::string characterNamesListText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i)
    text += (i ? ", " : "") + platform::quotedLiteral(names[i]);
  return text + "]";
}

namespace {

void validateNamedText(const std::optional<std::string>& value, std::string_view extra, const std::string& what) {
  if (!value || platform::graphemeCount(*value) < 3)
    throw ValidationError(what + " must be at least 3 characters");
  auto names = invalidCharacters(*value, extra);
  if (!names.empty())
    throw ValidationError(what + " contains invalid characters: " + characterNamesListText(names));
}

}  // namespace

void validateKeyID(const std::optional<std::string>& keyId) {
  validateNamedText(keyId, keyIdExtraInvalidCharacters, "Portello API Key ID");
}

void validateProfileName(const std::optional<std::string>& name) {
  validateNamedText(name, profileNameExtraInvalidCharacters, "Profile name");
}

}  // namespace vouchctl

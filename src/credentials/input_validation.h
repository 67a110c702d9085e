#pragma once
// Checks of the credential options and of the answers to store-credentials'
// prompts: names, key IDs and file paths. Every failure is a ValidationError
// whose message the user reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vouchctl {

enum class FileMustExist { no, yes };

// The standardised path (tilde expanded, "." and empty components dropped,
// ".." resolved in absolute paths, made absolute). With FileMustExist::yes,
// throws ValidationError when nothing is there or it cannot be read.
std::filesystem::path validatedFileURL(std::string_view path, FileMustExist mustExist);

// Display names of the characters of `text` that are newlines, controls,
// formats, noncharacters, unassigned, or in `extraInvalidCharacters`.
std::vector<std::string> invalidCharacters(std::string_view text,
                                           std::optional<std::string_view> extraInvalidCharacters = std::nullopt);

// The capitalised formal alias or name of a character's last code point, or
// the character itself when it has neither.
std::string unicodeDisplayName(std::string_view character);

// The list rendering: ["Name", "Other Name"].
std::string characterNamesListText(const std::vector<std::string>& names);

inline constexpr std::string_view keyIdExtraInvalidCharacters = "\\\"";
inline constexpr std::string_view profileNameExtraInvalidCharacters = "\\/*\"<>|";

// Throw ValidationError when absent, shorter than 3 characters or holding a forbidden character.
void validateKeyID(const std::optional<std::string>& keyId);
void validateProfileName(const std::optional<std::string>& name);

}  // namespace vouchctl

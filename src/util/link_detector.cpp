#include "util/link_detector.h"

#include <array>
#include <cstddef>

// The detector accepts the texts that hold at least one of these forms, each
// starting at a word boundary (word characters being ASCII letters, digits
// and "_"):
//   1. scheme "://" authority: a letter, then letters, digits, "+", "." or
//      "-", then "://" and one character that is no white space, "/", "?" or "#";
//   2. "mailto:" local "@" domain, both parts free of white space and "@";
//   3. "www." label "." label, labels made of letters, digits and "-";
//   4. labels joined by single dots, then "." and a well-known top-level
//      domain that ends at a word boundary.
// Each form is found in one pass over the text, without backtracking, so
// that a text of any length takes time in proportion to its length and no
// stack beyond a few variables.

namespace vouchctl::platform {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
bool isLabel(char c) { return isLetter(c) || isDigit(c) || c == '-'; }
bool isSchemeTail(char c) { return isLabel(c) || c == '+' || c == '.'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

class Scanner {
public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool containsLink() const { return hasSchemeURL() || hasMailto() || hasWWWHost() || hasKnownDomain(); }

private:
  bool wordAt(std::size_t i) const { return i < text_.size() && isWord(text_[i]); }
  // Between positions i - 1 and i; outside the text counts as no word character.
  bool boundaryAt(std::size_t i) const { return (i > 0 && wordAt(i - 1)) != wordAt(i); }
  bool startsWith(std::size_t i, std::string_view prefix) const { return text_.substr(i, prefix.size()) == prefix; }

  bool hasSchemeURL() const {
    for (std::size_t separator = text_.find("://"); separator != std::string_view::npos;
         separator = text_.find("://", separator + 1)) {
      std::size_t after = separator + 3;
      if (after >= text_.size())
        return false;
      char first = text_[after];
      if (isSpace(first) || first == '/' || first == '?' || first == '#')
        continue;
      // The scheme is a suffix of the run of scheme characters before "://"
      // that starts with a letter at a word boundary. Runs of different
      // separators never overlap, since ":" ends every run.
      for (std::size_t i = separator; i > 0 && isSchemeTail(text_[i - 1]); --i)
        if (isLetter(text_[i - 1]) && boundaryAt(i - 1))
          return true;
    }
    return false;
  }

  bool hasMailto() const {
    // Every "mailto:" whose local part starts before the end of the last
    // scanned one ends at the same white space or "@", with the same result.
    std::size_t scannedTo = 0;
    for (std::size_t start = text_.find("mailto:"); start != std::string_view::npos;
         start = text_.find("mailto:", start + 1)) {
      std::size_t local = start + 7;
      if (!boundaryAt(start) || local < scannedTo)
        continue;
      std::size_t stop = local;
      while (stop < text_.size() && !isSpace(text_[stop]) && text_[stop] != '@')
        ++stop;
      scannedTo = stop;
      if (stop > local && stop + 1 < text_.size() && text_[stop] == '@' && !isSpace(text_[stop + 1]) &&
          text_[stop + 1] != '@')
        return true;
    }
    return false;
  }

  bool hasWWWHost() const {
    std::size_t scannedTo = 0;
    for (std::size_t start = text_.find("www."); start != std::string_view::npos;
         start = text_.find("www.", start + 1)) {
      std::size_t label = start + 4;
      if (!boundaryAt(start) || label < scannedTo)
        continue;
      std::size_t end = label;
      while (end < text_.size() && isLabel(text_[end]))
        ++end;
      scannedTo = end;
      if (end > label && end + 1 < text_.size() && text_[end] == '.' && isLabel(text_[end + 1]))
        return true;
    }
    return false;
  }

  bool knownDomainAfter(std::size_t dot) const {
    static constexpr std::array<std::string_view, 10> domains = {"com", "org", "net",     "io",   "dev",
                                                                 "app", "edu", "example", "test", "gov"};
    for (std::string_view domain : domains)
      if (startsWith(dot + 1, domain) && !wordAt(dot + 1 + domain.size()))
        return true;
    return false;
  }

  bool hasKnownDomain() const {
    // The labels before a dot form a chain of non-empty runs joined by
    // single dots; the first label may begin inside its run, at a word
    // boundary, and every later one is a whole run.
    bool chainHasStart = false;
    bool runHasStart = false;
    std::size_t runLength = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      char c = text_[i];
      if (isLabel(c)) {
        ++runLength;
        runHasStart = runHasStart || boundaryAt(i);
      } else if (c == '.' && runLength > 0) {
        chainHasStart = chainHasStart || runHasStart;
        if (chainHasStart && knownDomainAfter(i))
          return true;
        runLength = 0;
        runHasStart = false;
      } else {
        chainHasStart = false;
        runLength = 0;
        runHasStart = false;
      }
    }
    return false;
  }

  std::string_view text_;
};

}  // namespace

bool containsLink(std::string_view text) { return Scanner(text).containsLink(); }

}  // namespace vouchctl::platform

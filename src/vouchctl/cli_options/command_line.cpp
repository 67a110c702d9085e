/*
 * Describes each subcommand's arguments to the parser and turns the parsed words into typed
 * command records. Shared groups of ArgSpec are appended into one list per subcommand, and the
 * decode overloads later look the same words up by id, so an id must be spelled alike in both
 * places. Defaults of flags are likewise given twice, in the spec and in the call that reads the
 * flag. Decoding stops at the first exception, so the order of the decode calls decides which of
 * several mistakes the user hears about.
 */
#include "vouchctl/cli_options/command_line.h"

#include "credentials/input_validation.h"
#include "sys/process_arguments.h"
#include "text/unicode.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/uuid.h"
#include "vouchctl/cli_options/redacted_arguments.h"
#include "vouchctl/cli_options/validators.h"

namespace vouchctl {
namespace {

using platform::ArgKind;
using platform::ArgSpec;
using platform::Completion;
using platform::ParsedArgs;

// Builds text of the form ["a", "b"] from allOutputFormats. Both the help of --output-format and
// the error for an unknown format use it, so the two always name the same choices.
std::string choiceList() {
  std::string text = "[";
  for (size_t i = 0; i < allOutputFormats.size(); ++i)
    text += (i ? ", \"" : "\"") + std::string(rawValue(allOutputFormats[i])) + "\"";
  return text + "]";
}

// Takes the names from the same array as choiceList(), so the parser's accepted choices and the
// printed ones can't drift apart.
std::vector<std::string> outputFormatNames() {
  std::vector<std::string> names;
  for (auto format : allOutputFormats)
    names.emplace_back(rawValue(format));
  return names;
}

std::vector<ArgSpec> globalArgs() {
  return {{.id = "verbose",
           .shortName = "v",
           .kind = ArgKind::counted,
           .manual = "Write diagnostics to standard error; repeat for more detail. Passwords, tokens and keys never "
                     "appear in them."}};
}

std::vector<ArgSpec> portelloArgs() {
  return {
      {.id = "key",
       .shortName = "k",
       .kind = ArgKind::option,
       .help = "Portello API key. File system path to the private key.",
       .completion = Completion::file},
      {.id = "key-id",
       .shortName = "d",
       .kind = ArgKind::option,
       .help = "Portello API Key ID. Usually 10 alphanumeric characters."},
      {.id = "issuer", .shortName = "i", .kind = ArgKind::option, .help = "Portello API Issuer ID. UUID format."},
  };
}

std::vector<ArgSpec> appSpecificPasswordArgs() {
  return {
      {.id = "corvane-id", .kind = ArgKind::option, .help = "Developer Corvane ID."},
      {.id = "password",
       .kind = ArgKind::option,
       .help = "App-specific password for your Corvane ID. You will be given a secure prompt on the command line if "
               "Corvane "
               "ID and Team ID are provided and '--password' option is not specified."},
      {.id = "team-id", .kind = ArgKind::option, .help = "Developer Team ID."},
  };
}

// Not used by store-credentials, which declares its own "keychain" option with other help text and
// has no "keychain-profile".
std::vector<ArgSpec> keychainArgs() {
  return {
      {.id = "keychain-profile",
       .shortName = "p",
       .kind = ArgKind::option,
       .help = "Authenticate with credentials stored in the Keychain. Use the profile name you provided in the "
               "\"store-credentials\" command."},
      {.id = "keychain",
       .kind = ArgKind::option,
       .help = "Pass the path to a keychain file to use for reading the keychain item. If the specified keychain is "
               "locked, "
               "you'll be prompted to unlock it.",
       .completion = Completion::file},
  };
}

// The defaultOn of "progress" must agree with the fallback that the OutputOptions decoder passes
// to parsed.flag.
std::vector<ArgSpec> outputArgs() {
  return {
      {.id = "output-format",
       .shortName = "f",
       .kind = ArgKind::option,
       .help = "Desired output format. Note that 'json' and 'plist' are incompatible with '--progress'; a single "
               "update will "
               "be output at the end of the operation. Choices: " +
               choiceList(),
       .choices = outputFormatNames()},
      {.id = "progress",
       .kind = ArgKind::invertibleFlag,
       .help = "Display progress indicators. Only compatible with normal output format (default) and will be otherwise "
               "suppressed.",
       .defaultOn = true},
  };
}

std::vector<ArgSpec> waitArgs() {
  return {
      {.id = "timeout",
       .kind = ArgKind::option,
       .help = std::string("Optional time limit for 'wait'. ") + toolName +
               " will exit after polling for <duration>. The Notary service will continue processing even if the "
               "timeout is reached.",
       .discussion =
           "'duration' is an integer followed by an optional suffix: seconds 's' (default), minutes 'm', hours 'h'. "
           "Examples: '3600', '60m', '1h'",
       .valueName = "<duration>"}};
}

std::vector<ArgSpec> notificationArgs() {
  return {{.id = "webhook",
           .kind = ArgKind::option,
           .help = "Designate a public webhook URL to receive HTTP notifications on."}};
}

// Marked required because decodeSubmissionId dereferences the value without a check.
ArgSpec submissionIdArg() {
  return {.id = "submission-id", .kind = ArgKind::positional, .help = "Notary Submission ID (UUID)", .required = true};
}

void append(std::vector<ArgSpec>& into, const std::vector<ArgSpec>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

// The three ways to authenticate, offered together; the parser is told nothing about which of them
// may be combined.
std::vector<ArgSpec> credentialArgs() {
  std::vector<ArgSpec> args = portelloArgs();
  append(args, appSpecificPasswordArgs());
  append(args, keychainArgs());
  return args;
}

// One block per subcommand, each with its own local spec that is moved into the list when
// complete. A subcommand added here also needs a record type in ParsedCommand and a branch in
// decodeCommand, ahead of the final one that has no name test.
std::vector<platform::CommandSpec> commandSpecs() {
  std::vector<platform::CommandSpec> specs;
  {
    platform::CommandSpec c{"store-credentials",
                            "Save Notary service credentials to the Keychain. Leave credential options not specified "
                            "for interactive prompts.",
                            "",
                            {}};
    append(c.args, globalArgs());
    append(c.args, portelloArgs());
    append(c.args, appSpecificPasswordArgs());
    c.args.push_back(
        {.id = "profile-name", .kind = ArgKind::positional, .help = "The profile name to create or update"});
    // That --sync and --keychain exclude each other is only help text here. decodeCommand fills
    // both fields before it calls validate() on the record.
    c.args.push_back(
        {.id = "sync",
         .kind = ArgKind::flag,
         .help = "Make the new profile synchronize and accessible across devices with Nubilo Keychain. Uses the "
                 "\"Local Items\" keychain if Nubilo Keychain is disabled. Cannot be specified if --keychain is "
                 "used."});
    c.args.push_back({.id = "validate",
                      .kind = ArgKind::invertibleFlag,
                      .help = "Send a request to validate your credentials before saving them to the Keychain.",
                      .defaultOn = true});
    c.args.push_back({.id = "keychain",
                      .kind = ArgKind::option,
                      .help =
                          "Pass the path to a keychain file to use for reading the keychain item. If the specified "
                          "keychain is locked, you'll be prompted to unlock it. Cannot be specified if --sync is used.",
                      .completion = Completion::file});
    specs.push_back(std::move(c));
  }
  {
    platform::CommandSpec c{"submit", "Submit an archive to the Notary service", "", {}};
    append(c.args, globalArgs());
    append(c.args, credentialArgs());
    append(c.args, outputArgs());
    append(c.args, notificationArgs());
    c.args.push_back({.id = "file-path",
                      .kind = ArgKind::positional,
                      .help = "Path to the archive",
                      .required = true,
                      .completion = Completion::file});
    // Without defaultOn, in line with the false that decodeCommand passes when it reads this flag.
    c.args.push_back({.id = "wait",
                      .kind = ArgKind::invertibleFlag,
                      .help = "Wait until processing is complete. Optionally set a '--timeout' if waiting."});
    append(c.args, waitArgs());
    c.args.push_back({.id = "s3-acceleration",
                      .kind = ArgKind::invertibleFlag,
                      .help = "Use S3 Transfer Acceleration for uploads.",
                      .defaultOn = true});
    c.args.push_back({.id = "force",
                      .kind = ArgKind::flag,
                      .help = "Upload the file even if pre-flight validation or other problems are encountered."});
    specs.push_back(std::move(c));
  }
  {
    platform::CommandSpec c{"info", "Get status information for a submission", "", {}};
    append(c.args, globalArgs());
    append(c.args, credentialArgs());
    append(c.args, outputArgs());
    c.args.push_back(submissionIdArg());
    specs.push_back(std::move(c));
  }
  {
    platform::CommandSpec c{"wait", "Wait for completion of a previous submission", "", {}};
    append(c.args, globalArgs());
    append(c.args, credentialArgs());
    append(c.args, outputArgs());
    append(c.args, waitArgs());
    c.args.push_back(submissionIdArg());
    specs.push_back(std::move(c));
  }
  {
    platform::CommandSpec c{"history", "Get a list of previous submissions for your team", "", {}};
    append(c.args, globalArgs());
    append(c.args, credentialArgs());
    append(c.args, outputArgs());
    specs.push_back(std::move(c));
  }
  {
    // The third field holds extra text about the command; the other subcommands leave it empty.
    platform::CommandSpec c{
        "log",
        "Retrieve notarization log for a single completed submission",
        "  Notarization log will be pretty printed JSON. `-f, --output-format` does not control log format.",
        {}};
    append(c.args, globalArgs());
    append(c.args, credentialArgs());
    append(c.args, outputArgs());
    c.args.push_back(submissionIdArg());
    // Not required: if it is left out, outputPath stays unset.
    c.args.push_back({.id = "output-path",
                      .kind = ArgKind::positional,
                      .help = "Optional location to write notarization log. (default: stdout)",
                      .completion = Completion::file});
    specs.push_back(std::move(c));
  }
  return specs;
}

// What a command-line word stands for. A word that names a file keeps its
// bytes, since a Linux file name need not be UTF-8; every other word is text,
// with ill-formed UTF-8 replaced by U+FFFD.
enum class Word { text, fileName };

// An option that was not given comes back as nullopt, which keeps it distinct from one given with
// an empty value. Pass Word::fileName for paths: replacing an ill-formed byte would make the name
// point to a different file.
std::optional<std::string> value(const ParsedArgs& parsed, const std::string& id, Word word = Word::text) {
  auto bytes = parsed.last(id);
  if (!bytes || word == Word::fileName)
    return bytes;
  return platform::validUTF8(*bytes);
}

// Runs a value transform; its ValidationError becomes a usage error about the option.
template <typename Transform>
auto transformed(const ParsedArgs& parsed, const std::string& id, Transform transform, Word word = Word::text)
    -> std::optional<decltype(transform(std::string()))> {
  auto text = value(parsed, id, word);
  // The transform runs only on a value that was given, so an empty result here means absent and
  // never invalid.
  if (!text)
    return std::nullopt;
  try {
    return transform(*text);
  } catch (const ValidationError& e) {
    // The command goes along with the id because an id alone is ambiguous: "keychain", for
    // example, is declared separately by store-credentials and by the credential group. Exceptions
    // of types other than ValidationError pass through unchanged.
    throw commandLineParser().optionError(parsed.command, id, e.message());
  }
}

std::filesystem::path existingFileTransform(const std::string& text) {
  return validatedFileURL(text, FileMustExist::yes);
}

OutputFormats outputFormatTransform(const std::string& text) {
  if (auto format = outputFormat(text))
    return *format;
  // transformed() catches this and attaches the option's name, so the text holds only the choices.
  throw ValidationError("Choices: " + choiceList());
}

Uuid uuidTransform(const std::string& text) { return parseUUID(text); }

void decode(const ParsedArgs& parsed, GlobalOptions& globals) {
  globals.verbose = parsed.count("verbose");
  globals.validate(redactedArguments(platform::processArguments()));
}

// The key path and the issuer are checked while they are read, the key ID only in validate(). With
// a bad issuer and a bad key ID, the issuer is therefore the one reported.
void decode(const ParsedArgs& parsed, PortelloOptions& options) {
  options.prtKeyPath = transformed(parsed, "key", existingFileTransform, Word::fileName);
  options.prtKeyId = value(parsed, "key-id");
  options.prtIssuerId = transformed(parsed, "issuer", uuidTransform);
  options.validate();
}

// All three fields must be set before validate(), which compares them: a password without a
// Corvane ID is an error there.
void decode(const ParsedArgs& parsed, AppSpecificPasswordOptions& options) {
  options.corvaneId = value(parsed, "corvane-id");
  options.password = value(parsed, "password");
  options.teamId = value(parsed, "team-id");
  options.validate();
}

// The first two groups validate themselves inside their own decode calls, so a team ID that is too
// short ends decoding before the keychain is opened.
void decode(const ParsedArgs& parsed, CredentialOptions& options) {
  decode(parsed, options.prtCreds);
  decode(parsed, options.aspCreds);
  options.keychain.keychainItemName = value(parsed, "keychain-profile");
  options.keychain.keychainURL = transformed(parsed, "keychain", existingFileTransform, Word::fileName);
  // Must follow both assignments: this step opens the keychain at keychainURL if a profile name
  // was given.
  options.keychain.validate();
}

void decode(const ParsedArgs& parsed, OutputOptions& options) {
  // Only an absent option falls back to normal; an unknown name throws inside transformed().
  options.format = transformed(parsed, "output-format", outputFormatTransform).value_or(OutputFormats::normal);
  options.progress = parsed.flag("progress", true);
  // May switch progress off again. With "--output-format json" and no progress flag, progress is
  // first true by default, then false after this call.
  options.validate();
}

void decode(const ParsedArgs& parsed, NotificationOptions& options) {
  options.webhookURL = value(parsed, "webhook");
  options.validate();
}

void decode(const ParsedArgs& parsed, WaitOptions& options) {
  options.duration = transformed(parsed, "timeout", [](const std::string& text) { return *parseDuration(text); });
}

// The dereference relies on the argument being required in its spec. A malformed UUID doesn't
// reach it, since transformed() throws first.
Uuid decodeSubmissionId(const ParsedArgs& parsed) { return *transformed(parsed, "submission-id", uuidTransform); }

// The groups every command that talks to the service starts with.
template <typename Command> Command decodeServiceCommand(const ParsedArgs& parsed) {
  Command c;
  // Globals come first so that the logger's verbosity is set before the other groups validate and
  // log. Credentials precede output options, so a credential error is raised before the notice
  // about suppressed progress.
  decode(parsed, c.globals);
  decode(parsed, c.credOptions);
  decode(parsed, c.outputOptions);
  return c;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
// transformed() also calls this to word its errors, which gives them the same specs that the words
// were parsed with.
const platform::ArgumentParser& commandLineParser() {
  static const platform::ArgumentParser parser(toolName, "Manage submissions to the Corvane notary service",
                                               versionString(), commandSpecs());
  return parser;
}

// Picks the record by subcommand name. Info, Wait, History and Log are complete once their fields
// are filled, while StoreCredentials and Submit end with a validate() of their own that needs the
// whole record.
ParsedCommand decodeCommand(const ParsedArgs& parsed) {
  const std::string& name = parsed.command;
  if (name == "store-credentials") {
    // Doesn't go through decodeServiceCommand, because this subcommand has no output options and
    // no profile to read credentials from.
    StoreCredentials c;
    decode(parsed, c.globals);
    decode(parsed, c.prtCreds);
    decode(parsed, c.aspCreds);
    c.profileName = value(parsed, "profile-name");
    c.sync = parsed.flag("sync", false);
    c.validateCredentials = parsed.flag("validate", true);
    // Kept in the record itself instead of a KeychainOptions, so decoding this path doesn't open
    // the keychain.
    c.keychainURL = transformed(parsed, "keychain", existingFileTransform, Word::fileName);
    c.validate();
    return c;
  }
  if (name == "submit") {
    auto c = decodeServiceCommand<Submit>(parsed);
    decode(parsed, c.notificationOptions);
    // Safe to dereference only while "file-path" stays required in commandSpecs().
    c.filePath = *transformed(parsed, "file-path", existingFileTransform, Word::fileName);
    c.wait = parsed.flag("wait", false);
    // Read whether or not --wait was given, so a timeout on its own is still decoded.
    decode(parsed, c.waitOptions);
    // The fallback true repeats the spec's defaultOn; change both together.
    c.S3Acceleration = parsed.flag("s3-acceleration", true);
    c.force = parsed.flag("force", false);
    c.validate();
    return c;
  }
  if (name == "info") {
    auto c = decodeServiceCommand<Info>(parsed);
    c.submissionId = decodeSubmissionId(parsed);
    return c;
  }
  if (name == "wait") {
    auto c = decodeServiceCommand<Wait>(parsed);
    // Decoded before the submission ID, so a ValidationError about the timeout wins over one about
    // the ID.
    decode(parsed, c.waitOptions);
    c.submissionId = decodeSubmissionId(parsed);
    return c;
  }
  if (name == "history")
    return decodeServiceCommand<History>(parsed);
  // No name test: whatever wasn't matched above is decoded as Log, so this branch has to stay
  // last.
  auto c = decodeServiceCommand<Log>(parsed);
  c.submissionId = decodeSubmissionId(parsed);
  // Unlike the input files, the destination need not exist yet, hence FileMustExist::no. The name
  // still keeps its raw bytes.
  c.outputPath = transformed(
      parsed, "output-path", [](const std::string& text) { return validatedFileURL(text, FileMustExist::no); },
      Word::fileName);
  return c;
}

}  // namespace vouchctl

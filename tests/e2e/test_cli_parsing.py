"""The command line read exactly: options joined to an empty value, flags given a value, unknown
subcommands, help wrapped to the terminal, file names that are not UTF-8, prompt answers ending in
CR LF, and the presenter's debug line for every error of a validation step."""
import base64
import os
import unittest

from notary_double import NotaryDouble
from vouchctl_testlib import TempHome, run_vouchctl, vouchctl_bin

vouchctl_bin()

UUID = "0c3e9f0a-1111-2222-3333-444455556666"
TEAM = "TEAM123456"
ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
SUBCOMMANDS = "store-credentials, submit, info, wait, history, log"
PARSER_DEBUG = "Internal argument parser error of type CommandError was thrown"


def run(args, **kwargs):
    return run_vouchctl(args, timeout=30, **kwargs)


class EmptyJoinedValues(unittest.TestCase):
    """"--name=" gives the option the empty text; the next word stays a word of its own."""

    def test_table(self):
        cases = [
            # at the end of the options, before the submission id
            (["info", "--password=", UUID], 1,
             "Error: Must provide an Corvane ID (--corvane-id) to authenticate with an app-specific password.\n"),
            # in the middle, before another option
            (["info", "--team-id=", "--corvane-id", ACCOUNT, UUID], 1,
             "Error: Team ID must be at least 3 characters\n"),
            # the word after it is not its value
            (["history", "--password=", "abcd"], 64, "Error: Unexpected argument 'abcd'\n"),
            (["info", "--corvane-id=", "--password", "pw", UUID], 64,
             "Must provide all app-specific password authentication arguments (--corvane-id, --password, --team-id)."),
        ]
        for args, status, first in cases:
            code, out, err = run(args)
            self.assertEqual((code, out), (status, ""), args)
            self.assertTrue(err.startswith(first), (args, err))

    def test_an_empty_password_is_sent_and_redacted(self):
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            for tail in (["--password="], ["--password=", "--team-id", TEAM]):
                args = ["history", "-v", "--corvane-id", ACCOUNT, "--team-id", TEAM, *tail]
                notary.clear_requests()
                status, _, err = home.run(args, timeout=60)
                self.assertEqual(status, 1, err)
                asp = notary.requests_of("asp")
                self.assertEqual(len(asp), 1, err)
                basic = asp[0].header("X-Developer-Authorization").split(" ", 1)[1]
                self.assertEqual(base64.b64decode(basic).decode(), ACCOUNT + ":")
                preamble = next(line for line in err.splitlines() if "Running vouchctl version" in line)
                self.assertTrue(preamble.endswith(" ".join(args[1:-len(tail)] + ["--password=private<String>"] +
                                                           tail[1:])), preamble)

    def test_preamble_redacts_every_form(self):
        secret = "s3cr3t-" + "q" * 8
        forms = [
            ["--password", secret],
            ["--password=" + secret],
            ["--password", secret, "--password=" + secret],
        ]
        for form in forms:
            status, _, err = run(["history", "-v", "--corvane-id", ACCOUNT, "--team-id", TEAM, *form],
                                 env={"XDG_CONFIG_HOME": "/nonexistent"})
            self.assertNotIn(secret, err, form)
            self.assertIn("private<String>", err, form)


class FlagsTakeNoValue(unittest.TestCase):
    def test_table(self):
        cases = [
            (["submit", "--wait=no", "/etc/hostname"], "--wait", "submit"),
            (["submit", "--no-wait=yes", "/etc/hostname"], "--no-wait", "submit"),
            (["submit", "--force=anything", "/etc/hostname"], "--force", "submit"),
            (["submit", "--s3-acceleration=false", "/etc/hostname"], "--s3-acceleration", "submit"),
            (["history", "--verbose=0"], "--verbose", "history"),
            (["history", "--progress=false"], "--progress", "history"),
            (["store-credentials", "--sync=true", "prof"], "--sync", "store-credentials"),
            (["store-credentials", "--no-validate=1", "prof"], "--no-validate", "store-credentials"),
        ]
        for args, flag, command in cases:
            status, out, err = run(args)
            self.assertEqual((status, out), (64, ""), args)
            lines = err.splitlines()
            self.assertEqual(lines[0], f"Error: '{flag}' does not take a value", args)
            self.assertTrue(lines[-2].startswith(f"Usage: vouchctl {command} "), args)

    def test_a_value_word_that_looks_like_a_flag_is_still_a_value(self):
        # "--wait=no" is the team ID here, not a flag.
        status, _, err = run(["info", "--team-id", "--wait=no", "--password", "pw", UUID])
        self.assertEqual((status, err), (1, "Error: Must provide an Corvane ID (--corvane-id) to authenticate with "
                                            "an app-specific password.\n"))


class UnknownSubcommands(unittest.TestCase):
    def test_table(self):
        for args in (["nosuch"], ["help", "nosuch"], ["nosuch", "--help"]):
            status, out, err = run(args)
            self.assertEqual((status, out), (64, ""), args)
            self.assertEqual(err, f"Error: Unknown subcommand 'nosuch'. The subcommands are: {SUBCOMMANDS}.\n"
                                  "Usage: vouchctl <subcommand>\n  See 'vouchctl --help' for more information.\n")


class HelpWidth(unittest.TestCase):
    def assert_layout(self, text, width):
        lines = text.splitlines()
        self.assertTrue(all(len(line) <= width for line in lines), [l for l in lines if len(l) > width])
        # Continuation lines of an option's help keep the option column.
        options = lines[lines.index("OPTIONS:") + 1:]
        for line in options:
            if line.strip():
                self.assertTrue(line.startswith("  -") or line.startswith(" " * 26), line)
        return lines

    def test_without_a_terminal_80_columns(self):
        status, out, _ = run(["submit", "--help"])
        self.assertEqual(status, 0)
        lines = self.assert_layout(out, 80)
        self.assertTrue(any(len(line) > 70 for line in lines))

    def test_terminal_width(self):
        with TempHome() as home:
            for columns in (60, 132):
                with home.pty(["wait", "--help"], columns=columns) as session:
                    status, text, _ = session.wait()
                self.assertEqual(status, 0)
                lines = self.assert_layout(text, columns)
                self.assertTrue(any(len(line) > columns - 12 for line in lines), (columns, text))
                self.assertIn("'duration' is an integer followed by an optional suffix:", " ".join(text.split()))

    def test_root_help_lists_the_completion_option(self):
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("  --generate-completion-script <shell>", out)


class FileNamesKeepTheirBytes(unittest.TestCase):
    def test_log_writes_to_the_name_given(self):
        with NotaryDouble() as notary, TempHome() as home:
            key = home.file("AuthKey.p8", notary.add_api_key("ABCDEFGHIJ", UUID, team=TEAM))
            notary.attach(home)
            sub = notary.add_submission(team=TEAM, log=b'{"jobId": "x"}')
            target = os.path.join(os.fsencode(home.path), b"log-\xff\xfe.json")
            status, out, err = home.run(["log", sub, os.fsdecode(target), "--key", key, "--key-id", "ABCDEFGHIJ",
                                         "--issuer", UUID], timeout=60)
            self.assertEqual(status, 0, err)
            with open(target, "rb") as written:
                self.assertEqual(written.read(), b'{"jobId": "x"}')
            self.assertIn("location: " + home.path + "/log-\ufffd\ufffd.json", out)

    def test_text_values_are_still_decoded(self):
        status, _, err = run(["info", "--team-id", os.fsdecode(b"\xff\xfe\xfd"), "--password", "x", UUID])
        self.assertEqual(status, 1)
        self.assertIn("Must provide an Corvane ID", err)
        status, _, err = run(["info", "-p", os.fsdecode(b"ab\xff/"), UUID])
        self.assertEqual((status, err), (1, 'Error: Profile name contains invalid characters: ["Solidus"]\n'))


class CharactersAsTheUserSeesThem(unittest.TestCase):
    """Durations are read by user-perceived character, and a control character in a message is an escape."""

    def test_table(self):
        cases = [
            # a digit under a combining mark is one character, and no digit
            (["wait", "--timeout", "10\u0301", UUID], 64, "Error: Invalid suffix '0\u0301'. Must be one of 's', 'm', 'h'.\n"),
            (["wait", "--timeout", "1h\u0301", UUID], 64, "Error: Invalid suffix 'h\u0301'. Must be one of 's', 'm', 'h'.\n"),
            # C1 controls are listed as C0 ones are
            (["info", "-p", "ab\u0085c", UUID], 1, 'Error: Profile name contains invalid characters: ["\\u{85}"]\n'),
            (["info", "-p", "a\u009b2J\x1b", UUID], 1,
             'Error: Profile name contains invalid characters: ["\\u{9b}", "\\u{1b}"]\n'),
        ]
        for args, status, first in cases:
            with self.subTest(args=args):
                code, out, err = run(args)
                self.assertEqual((code, out), (status, ""))
                self.assertEqual(err[:len(first)], first)

class PromptLineEndings(unittest.TestCase):
    def test_cr_lf_is_not_part_of_the_password(self):
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            for ending in ("\r\n", "\n"):
                status, out, err = home.run(["history", "--corvane-id", ACCOUNT, "--team-id", TEAM],
                                            input=PASSWORD + ending, timeout=60)
                self.assertEqual((status, out), (0, "No submission history.\n"), (ending, err))


class ValidationStepDebugLine(unittest.TestCase):
    def test_table(self):
        with TempHome() as home:
            damaged = home.file("damaged.keychain", b"not a keychain at all")
            cases = [
                ["info", "-v", "--team-id", "ab", UUID],
                ["info", "-v", "-p", "profile", "--keychain", damaged, UUID],
            ]
            for args in cases:
                status, _, err = home.run(args, timeout=30)
                self.assertEqual(status, 1, (args, err))
                self.assertIn(PARSER_DEBUG, err, args)
                self.assertTrue(err.splitlines()[-1].startswith("Error: "), err)


if __name__ == "__main__":
    unittest.main()

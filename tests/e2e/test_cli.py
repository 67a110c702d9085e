"""The command line as a user meets it: help, version, usage errors, validation order."""
import os
import re
import subprocess
import tempfile
import unittest

import shell_completion
from vouchctl_testlib import run_vouchctl, vouchctl_bin

BIN = vouchctl_bin()
UUID = "0c3e9f0a-1111-2222-3333-444455556666"
LOG_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d{3}Z\] (Debug|Info|Error|Warning|Warn|Notice) \[[A-Z]+\] ")


def run(args):
    return run_vouchctl(args, timeout=30)


class HelpAndVersion(unittest.TestCase):
    def test_root_alone_prints_help(self):
        for args in ([], ["--help"], ["-h"], ["help"]):
            status, out, err = run(args)
            self.assertEqual(status, 0, args)
            self.assertEqual(err, "")
            self.assertIn("Manage submissions to the Corvane notary service", out)
            order = [out.index("  " + c) for c in
                     ("store-credentials", "submit", "info", "wait", "history", "log")]
            self.assertEqual(order, sorted(order))

    def test_version(self):
        self.assertEqual(run(["--version"]), (0, "1.0.0 (37)\n", ""))

    def test_subcommand_help(self):
        cases = {
            "submit": ["Submit an archive to the Notary service", "--s3-acceleration", "<file-path>"],
            "log": ["Notarization log will be pretty printed JSON.", "<output-path>"],
            "store-credentials": ["--no-validate", "<profile-name>", "Nubilo Keychain"],
            "wait": ["'duration' is an integer followed by an optional suffix"],
        }
        for command, texts in cases.items():
            for args in ([command, "--help"], ["help", command], [command, "-v", "-h"]):
                status, out, err = run(args)
                self.assertEqual((status, err), (0, ""), args)
                # Help is wrapped to the width of the output, so words are compared, not line breaks.
                for text in texts:
                    self.assertIn(" ".join(text.split()), " ".join(out.split()), args)


class UsageErrors(unittest.TestCase):
    """Errors of the command line: parser message, option help, usage of the command, status 64."""

    def test_table(self):
        missing = "/nonexistent/file.zip"
        cases = [
            (["submit", "--bogus", "x"], "Error: Unknown option '--bogus'", "submit"),
            (["submit"], "Error: Missing expected argument '<file-path>'", "submit"),
            (["submit", missing], "Error: The file couldn\u2019t be opened because there is no such file.", "submit"),
            (["info", "not-a-uuid"], "Error: not-a-uuid must be a valid UUID", "info"),
            (["info", "-i", "xyz", UUID], "Error: xyz must be a valid UUID", "info"),
            (["info", "-f", "JSON", UUID], 'Error: Choices: ["normal", "json", "plist"]', "info"),
            (["wait", "--timeout", "10x", UUID], "Error: Invalid suffix 'x'. Must be one of 's', 'm', 'h'.", "wait"),
            (["wait", "--timeout", "0", UUID], "Error: Must specify a duration greater than 0.", "wait"),
            (["wait", UUID, "--timeout"], "Error: Missing value for '--timeout <duration>'", "wait"),
            (["history", "extra"], "Error: Unexpected argument 'extra'", "history"),
            (["info", "--webhook", "x", UUID], "Error: Unknown option '--webhook'", "info"),
            (["info", "-k", missing, UUID], "Error: The file couldn\u2019t be opened because there is no such file.", "info"),
            (["bogus"], "Error: Unknown subcommand 'bogus'. The subcommands are: store-credentials, submit, info, wait, history, "
                       "log.", None),
        ]
        for args, first_line, command in cases:
            status, out, err = run(args)
            self.assertEqual(status, 64, args)
            self.assertEqual(out, "", args)
            lines = err.splitlines()
            self.assertEqual(lines[0], first_line, args)
            path = "vouchctl " + command if command else "vouchctl"
            self.assertEqual(lines[-1], f"  See '{path} --help' for more information.", args)
            self.assertTrue(lines[-2].startswith("Usage: " + path), args)

    def test_option_help_line(self):
        status, _, err = run(["wait", "--timeout", "1.5h", UUID])
        self.assertEqual(status, 64)
        self.assertIn("Error: Invalid positive integer value '1.5'.\nHelp:  --timeout <duration>  Optional time limit", err)

    def test_arguments_that_are_not_utf8(self):
        proc = subprocess.run([BIN.encode(), b"info", b"\xff\xfe"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 64)
        self.assertIn("\ufffd\ufffd must be a valid UUID", proc.stderr.decode())

    def test_long_and_empty_values(self):
        for value in ("", "x" * 100000):
            status, _, err = run(["info", value])
            self.assertEqual(status, 64)
            self.assertIn(" must be a valid UUID", err)


class ValidationSteps(unittest.TestCase):
    """Errors of a group's validation step: "Error: " and the message, no usage, status 1."""

    def test_table(self):
        cases = [
            (["info", "--team-id", "ab", UUID], "Team ID must be at least 3 characters"),
            (["info", "--password", "pw", UUID],
             "Must provide an Corvane ID (--corvane-id) to authenticate with an app-specific password."),
            (["info", "--password", "pw", "--team-id", "ab", UUID], "Team ID must be at least 3 characters"),
            (["info", "-p", "ab", UUID], "Profile name must be at least 3 characters"),
            (["info", "-p", "a/*b", UUID], 'Profile name contains invalid characters: ["Solidus", "Asterisk"]'),
            (["info", "-d", "k\\\"", UUID],
             'Portello API Key ID contains invalid characters: ["Reverse Solidus", "Quotation Mark"]'),
            (["store-credentials", "--key-id", "abcdef", "--team-id", "abc", "prof"],
             "Cannot store both Portello API credentials and app-specific password credentials in the same profile."),
            (["store-credentials", "--sync", "--keychain", "/etc/hostname", "prof"],
             "--sync and --keychain are mutually exclusive options. Only one may be used."),
        ]
        for args, message in cases:
            self.assertEqual(run(args), (1, "", "Error: " + message + "\n"), args)

    def test_group_order_decides_which_error_shows(self):
        # The credential groups come before the output options and the submission id.
        status, _, err = run(["info", "--team-id", "ab", "-f", "JSON", "bad"])
        self.assertEqual((status, err), (1, "Error: Team ID must be at least 3 characters\n"))
        # A transform of an earlier group fails before a later group validates.
        status, _, err = run(["info", "-i", "bad", "--team-id", "ab", UUID])
        self.assertEqual(status, 64)
        self.assertIn("bad must be a valid UUID", err)

    def test_keychain_without_profile_is_not_opened(self):
        status, _, err = run(["history", "--keychain", "/etc/hostname"])
        self.assertNotIn("keychain", err.lower())


class VerboseLogging(unittest.TestCase):
    def test_quiet_without_v(self):
        status, _, err = run(["history", "-f", "json"])
        self.assertFalse(any(LOG_LINE.match(line) for line in err.splitlines()))

    def test_preamble_counts_and_redacts(self):
        for flags in (["-v"], ["-v", "-v"], ["-vvv"]):
            status, _, err = run(["history", *flags, "--corvane-id", "me@example.com", "--password", "s3cr3t-one",
                                  "--password=s3cr3t-two", "--team-id", "TEAM1"])
            self.assertNotIn("s3cr3t", err)
            preamble = [l for l in err.splitlines() if "Running vouchctl version: 1.0.0 (37), date: " in l]
            self.assertEqual(len(preamble), 1, err)
            self.assertTrue(LOG_LINE.match(preamble[0]), preamble[0])
            self.assertIn("Debug [MAIN]", preamble[0])
            self.assertRegex(preamble[0], r"date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, command: ")
            self.assertIn("--password private<String> --password=private<String> --team-id TEAM1", preamble[0])

    def test_progress_notice(self):
        cases = [
            (["-f", "json"], "Notice [MAIN] Incompatible output-format (json) and progress flag (true). "
                             "Suppressing progress indicators."),
            (["-f", "plist", "--progress"], "Incompatible output-format (plist) and progress flag (true)."),
            (["-f", "plist", "--no-progress"], None),
            (["-f", "normal", "--progress"], None),
        ]
        for flags, notice in cases:
            _, _, err = run(["history", "-v", *flags])
            if notice:
                self.assertIn(notice, err, flags)
            else:
                self.assertNotIn("Incompatible output-format", err, flags)

    def test_webhook_and_timeout_warnings(self):
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            _, _, err = run(["submit", "-v", "--webhook", "not a link", "--timeout", "5", f.name])
            self.assertIn("Warning [MAIN] The provided webhook 'not a link' did not pass basic URL validation", err)
            self.assertIn("Warning [MAIN] '--timeout' duration will be ignored, as '--wait' is not enabled.", err)
            _, _, err = run(["submit", "-v", "--webhook", "https://hooks.example.com/x", "--wait", "--timeout",
                             "5", f.name])
            self.assertNotIn("did not pass basic URL validation", err)
            self.assertNotIn("will be ignored", err)

    def test_webhook_of_any_length(self):
        # Up to the longest single argument Linux passes to a program (128 KiB).
        length = 131000
        cases = [("a" * length, True), ("https://" + "a" * length, False), ("a." * (length // 2) + "com", False),
                 ("mailto:" * (length // 7), True), ("www." + "-" * length, True)]
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            for webhook, warned in cases:
                status, _, err = run(["submit", "-v", "--webhook", webhook, f.name])
                self.assertEqual(status, 64, f"{webhook[:20]}...: {err[-500:]}")
                self.assertEqual("did not pass basic URL validation" in err, warned, webhook[:20])


class Completion(unittest.TestCase):
    def test_scripts(self):
        for shell, marker in (("bash", "complete -o filenames -F _vouchctl vouchctl"), ("zsh", "#compdef vouchctl"),
                              ("fish", "complete -c vouchctl")):
            status, out, err = run(["--generate-completion-script", shell])
            self.assertEqual((status, err), (0, ""), shell)
            self.assertIn(marker, out)
            self.assertIn("submit", out)

    def test_bash_script_is_valid_and_offers_files(self):
        status, script, _ = run(["--generate-completion-script", "bash"])
        probe = script + '\nCOMP_WORDS=(vouchctl submit --key ""); COMP_CWORD=3; _vouchctl; ' \
                         'printf "%s\\n" "${COMPREPLY[@]}"\n'
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "key.p8"), "w").close()
            proc = subprocess.run(["bash", "-c", probe], capture_output=True, cwd=d, timeout=30)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn(b"key.p8", proc.stdout)


SUBCOMMANDS = ["store-credentials", "submit", "info", "wait", "history", "log"]
SHELLS = ["bash", "zsh", "fish"]
FORMATS = ["normal", "json", "plist"]


class CompletionValues(unittest.TestCase):
    """The scripts complete option values, the subcommand after help and the shell of the script option."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.scripts = {}
        for shell, name in (("bash", "vouchctl"), ("zsh", "_vouchctl"), ("fish", "vouchctl.fish")):
            status, script, err = run(["--generate-completion-script", shell])
            assert (status, err) == (0, ""), (shell, status, err)
            cls.scripts[shell] = os.path.join(cls.dir.name, name)
            with open(cls.scripts[shell], "w") as f:
                f.write(script)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_bash(self):
        cases = [
            (["vouchctl", ""], SUBCOMMANDS + ["help", "--version", "--generate-completion-script", "-h", "--help"]),
            (["vouchctl", "su"], ["submit"]),
            (["vouchctl", "--gen"], ["--generate-completion-script"]),
            (["vouchctl", "help", ""], SUBCOMMANDS),
            (["vouchctl", "help", "w"], ["wait"]),
            (["vouchctl", "help", "info", ""], []),
            (["vouchctl", "--generate-completion-script", ""], SHELLS),
            (["vouchctl", "--generate-completion-script", "=", "f"], ["fish"]),
            (["vouchctl", "--generate-completion-script", "bash", ""], []),
            (["vouchctl", "info", "-f", ""], FORMATS),
            (["vouchctl", "history", "--output-format", "j"], ["json"]),
            (["vouchctl", "submit", "--output-format", "=", "p"], ["plist"]),
            (["vouchctl", "wait", "-f", "="], FORMATS),
            (["vouchctl", "log", "--team-id", ""], []),
            (["vouchctl", "store-credentials", "--no-v"], ["--no-validate"]),
        ]
        for words, expected in cases:
            self.assertEqual(sorted(shell_completion.bash_completions(self.scripts["bash"], words)),
                             sorted(expected), words)

    def test_bash_keeps_file_names_whole(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("my app.zip", "my other.pkg", "key file.p8", "a*b.zip", "axb.zip"):
                open(os.path.join(d, name), "w").close()
            cases = [
                (["vouchctl", "submit", "my"], ["my app.zip", "my other.pkg"]),
                (["vouchctl", "submit", "--key", "key"], ["key file.p8"]),
                (["vouchctl", "log", "--keychain", "=", "my"], ["my app.zip", "my other.pkg"]),
                (["vouchctl", "submit", "a"], ["a*b.zip", "axb.zip"]),
            ]
            for words, expected in cases:
                self.assertEqual(sorted(shell_completion.bash_completions(self.scripts["bash"], words, cwd=d)),
                                 expected, words)
            # What bash's line editor makes of them: the name inserted whole, quoted as it was begun.
            probes = [("vouchctl submit my\\ a", ["vouchctl submit my\\ app.zip "]),
                      ('vouchctl submit "my o', ['vouchctl submit "my other.pkg" ']),
                      ("vouchctl submit my", ["my app.zip", "my other.pkg"])]
            screens = shell_completion.bash_screens(self.scripts["bash"], probes, d)
            for (line, words), screen in zip(probes, screens):
                for word in words:
                    self.assertIn(word, screen, line)
            self.assertNotIn("other.pkg  my", screens[2])

    def test_fish(self):
        if not shell_completion.have("fish"):
            self.skipTest("fish is not installed")
        cases = [
            ("vouchctl ", SUBCOMMANDS + ["help"]),
            ("vouchctl help ", SUBCOMMANDS),
            ("vouchctl help info ", []),
            ("vouchctl --generate-completion-script ", SHELLS),
            ("vouchctl --generate-completion-script=z", ["--generate-completion-script=zsh"]),
            ("vouchctl info -f ", FORMATS),
            ("vouchctl submit --output-format=", ["--output-format=" + f for f in FORMATS]),
        ]
        for line, expected in cases:
            self.assertEqual(sorted(shell_completion.fish_completions(self.scripts["fish"], line)),
                             sorted(expected), line)
        options = shell_completion.fish_completions(self.scripts["fish"], "vouchctl wait --")
        for option in ("--timeout", "--output-format", "--keychain-profile", "--no-progress", "--help"):
            self.assertIn(option, options)

    def test_zsh(self):
        if not shell_completion.have("zsh"):
            self.skipTest("zsh is not installed")
        probes = [("vouchctl info -f ", FORMATS), ("vouchctl help ", SUBCOMMANDS),
                  ("vouchctl --generate-completion-script ", SHELLS), ("vouchctl hist", ["vouchctl history"])]
        screens = shell_completion.zsh_screens(self.dir.name, probes)
        for (line, words), screen in zip(probes, screens):
            for word in words:
                self.assertIn(word, screen, line)

    def test_syntax(self):
        checks = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-config", "-n"]}
        for shell, command in checks.items():
            if not shell_completion.have(shell):
                continue
            proc = subprocess.run(command + [self.scripts[shell]], capture_output=True, text=True, timeout=30)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""), shell)


class CompletionScriptOption(unittest.TestCase):
    def test_forms_that_print_a_script(self):
        for args in (["--generate-completion-script", "fish"], ["--generate-completion-script=fish"]):
            status, out, err = run(args)
            self.assertEqual((status, err), (0, ""), args)
            self.assertTrue(out.startswith("complete -c vouchctl"), args)

    def test_missing_or_unknown_shell_says_what_it_accepts(self):
        cases = [
            (["--generate-completion-script"], "Error: Missing value for '--generate-completion-script <shell>'"),
            (["--generate-completion-script", "tcsh"], "Error: Unknown shell 'tcsh'; choose bash, zsh or fish."),
            (["--generate-completion-script="], "Error: Unknown shell ''; choose bash, zsh or fish."),
            (["--generate-completion-script", "Bash"], "Error: Unknown shell 'Bash'; choose bash, zsh or fish."),
            (["--generate-completion-script", "bash", "extra"], "Error: Unexpected argument 'extra'"),
        ]
        for args, first_line in cases:
            status, out, err = run(args)
            self.assertEqual((status, out), (64, ""), args)
            lines = err.splitlines()
            self.assertEqual(lines[0], first_line, args)
            if "extra" not in args:
                self.assertEqual(lines[1], "Help:  --generate-completion-script <shell>  "
                                           "Print a completion script for bash, zsh or fish.", args)
            self.assertEqual(lines[-1], "  See 'vouchctl --help' for more information.", args)

    def test_root_help_lists_the_option(self):
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("--generate-completion-script <shell>", out)
        self.assertIn("Print a completion script for bash, zsh or fish.", out)


if __name__ == "__main__":
    unittest.main()

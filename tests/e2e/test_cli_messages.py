"""Messages a user can act on: transport failures in the platform's words, the placeholder host named
with the setting that replaces it, a user-defaults file that cannot be used, and a log that cannot be
written."""
import os
import plistlib
import re
import unittest

from notary_double import NotaryDouble
from vouchctl_testlib import TempHome, vouchctl_bin

vouchctl_bin()

TEAM = "TEAM123456"
ACCOUNT = "dev@example.com"
PASSWORD = "abcd-efgh-ijkl-mnop"
CREDS = ["--corvane-id", ACCOUNT, "--password", PASSWORD, "--team-id", TEAM]


class TransportFailures(unittest.TestCase):
    def test_connection_refused_reads_as_curl_words_it(self):
        with TempHome() as home:
            home.write_defaults({"qv-api-base-url": "http://127.0.0.1:9/notary/v2/"})
            status, out, err = home.run(["history", *CREDS], timeout=60)
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"^Error: Couldn't connect to server: Failed to connect to 127\.0\.0\.1 port 9 "
                                  r"after \d+ ms: [^\n]+\n$")

    def test_the_placeholder_host_says_which_setting_chooses_a_service(self):
        with TempHome() as home:
            status, out, err = home.run(["history", *CREDS], timeout=90)
            self.assertEqual((status, out), (1, ""))
            self.assertTrue(err.startswith("Error: "), err)
            self.assertNotIn("HTTPError(", err)
            self.assertIn("No notary service has been chosen: https://notary.vouchctl.example/notary/v2/ is this "
                          "build's placeholder. Set qv-api-base-url to the service's base URL (ending in "
                          f"/notary/v2/) in {home.defaults_path}.", err)
            # A service that was chosen and cannot be reached gets no such advice.
            home.write_defaults({"qv-api-base-url": "http://127.0.0.1:9/notary/v2/"})
            status, _, err = home.run(["history", *CREDS], timeout=60)
            self.assertNotIn("placeholder", err)


class UserDefaultsProblems(unittest.TestCase):
    def test_table(self):
        cases = [
            (lambda home: home.write_defaults_raw(b"not a plist"), "it is not a property list"),
            (lambda home: home.write_defaults_raw(plistlib.dumps(["qv-api-base-url"])),
             "its top level is not a dictionary"),
            (lambda home: os.makedirs(home.defaults_path), "Is a directory"),
            (lambda home: None, None),
            (lambda home: home.write_defaults({"qv-submission-basename": "submissions"}), None),
        ]
        for make, reason in cases:
            with TempHome() as home:
                make(home)
                status, _, err = home.run(["history", "-v"], timeout=30)
                self.assertEqual(status, 64, err)
                warning = f"Warning [MAIN] Ignoring the user defaults file {home.defaults_path}: {reason}."
                if reason:
                    self.assertIn(warning, err)
                    # Without -v it stays quiet, as every diagnostic does.
                    _, _, quiet = home.run(["history"], timeout=30)
                    self.assertNotIn("Ignoring the user defaults file", quiet)
                else:
                    self.assertNotIn("Ignoring the user defaults file", err)


class LogWriteFailures(unittest.TestCase):
    def test_a_directory_as_output(self):
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            sub = notary.add_submission(team=TEAM)
            status, out, err = home.run(["log", sub, home.path, *CREDS], timeout=60)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, f"Error: Couldn't write the log to {home.path}: Is a directory\n")


class PlistOutputOfNUL(unittest.TestCase):
    def test_a_name_holding_u0000_is_refused_not_cut(self):
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            sub = notary.add_submission(team=TEAM, name="app\u0000tail.zip")
            status, out, err = home.run(["info", sub, "-f", "plist", *CREDS], timeout=60)
            self.assertEqual((status, out), (1, ""))
            lines = err.splitlines()
            self.assertTrue(lines[0].startswith("Unable to convert to plist. Message: ["), err)
            self.assertIn('"name": "app\\0tail.zip"', lines[0])
            self.assertEqual(lines[1], "Error: The data couldn't be written because it isn't in the correct format. "
                                       "(A string holds the character U+0000, which an XML property list cannot "
                                       "carry.)")
            # The other formats carry it.
            status, out, _ = home.run(["info", sub, "-f", "json", *CREDS], timeout=60)
            self.assertEqual(status, 0)
            self.assertIn("app\\u0000tail.zip", out)


class PlistOutputIsWellFormed(unittest.TestCase):
    """A name from a reply either reaches the property list so that a plist reader gets it back as it was,
    or the output is refused; the document never shows a terminal a control character."""

    CREATED = "2026-01-02T03:04:05.678Z"

    def test_what_xml_cannot_carry_is_refused(self):
        cases = [("\x1b[2J", "U+001B", "\\u{1b}[2J"), ("\x01", "U+0001", "\\u{1}"), ("\x08", "U+0008", "\\u{8}"),
                 ("\x0b", "U+000B", "\\u{b}"), ("\x0c", "U+000C", "\\u{c}"), ("\x0e", "U+000E", "\\u{e}"),
                 ("\x1f", "U+001F", "\\u{1f}"), ("\ufffe", "U+FFFE", "\ufffe"), ("\uffff", "U+FFFF", "\uffff")]
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            for text, code, shown in cases:
                with self.subTest(code=code):
                    sub = notary.add_submission(team=TEAM, name=f"a{text}\"b\\.zip", created_date=self.CREATED)
                    status, out, err = home.run(["info", sub, "-f", "plist", *CREDS], timeout=60)
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(err, "Unable to convert to plist. Message: "
                                          f'["createdDate": "{self.CREATED}", "id": "{sub}", '
                                          '"message": "Successfully received submission info", '
                                          f'"name": "a{shown}\\"b\\\\.zip", "status": "Accepted"]\n'
                                          "Error: The data couldn't be written because it isn't in the correct format. "
                                          f"(A string holds the character {code}, which an XML property list cannot "
                                          "carry.)\n")

    def test_what_xml_can_carry_reads_back_unchanged(self):
        name = "tab\tline\nreturn\r next\u0085 csi\u009b del\x7f \ufffd <&> ]]> \U0001F600.zip"
        with NotaryDouble() as notary, TempHome() as home:
            notary.add_account(ACCOUNT, PASSWORD, team=TEAM)
            notary.attach(home)
            sub = notary.add_submission(team=TEAM, name=name)
            for args in (["info", sub], ["history"]):
                status, out, err = home.run([*args, "-f", "plist", *CREDS], timeout=60)
                self.assertEqual((status, err), (0, ""), args)
                document = plistlib.loads(out.encode())
                found = document["name"] if args[0] == "info" else document["history"][0]["name"]
                self.assertEqual(found, name)
                self.assertIsNone(re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", out), out)

if __name__ == "__main__":
    unittest.main()

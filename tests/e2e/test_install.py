"""The install as a user gets it: `cmake --install` into a staging root, and the Debian package made
by cpack, unpacked with dpkg into a scratch root; the installed binary, manual page and completion
scripts are then used as a user would use them."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import shell_completion
from vouchctl_testlib import skip_module, vouchctl_bin

BIN = vouchctl_bin()
BUILD_DIR = os.environ.get("VOUCHCTL_BUILD_DIR")
CMAKE = os.environ.get("VOUCHCTL_CMAKE") or shutil.which("cmake")
CPACK = os.environ.get("VOUCHCTL_CPACK") or shutil.which("cpack")
if not BUILD_DIR or not CMAKE or not CPACK:
    skip_module("VOUCHCTL_BUILD_DIR, cmake or cpack is missing (run through ctest)")

SUBCOMMANDS = ["store-credentials", "submit", "info", "wait", "history", "log"]
MAN_PAGE = "usr/share/man/man1/vouchctl.1.gz"
BASH_COMPLETION = "usr/share/bash-completion/completions/vouchctl"
ZSH_COMPLETION = "usr/share/zsh/vendor-completions/_vouchctl"
FISH_COMPLETION = "usr/share/fish/vendor_completions.d/vouchctl.fish"


def check(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if proc.returncode != 0:
        raise AssertionError(f"{command} ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc


def rendered_man_page(path):
    """The page as text, wide enough that no option name is broken across lines; fails on any
    warning of groff."""
    with gzip.open(path, "rt") as f:
        source = f.read()
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=250n"], input=source, capture_output=True,
                          text=True, timeout=60, env={**os.environ, "LC_ALL": "C.UTF-8"})
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError(f"groff: {proc.stderr}")
    # Bold and underlined text come with backspaces when groff writes to a pipe.
    return re.sub(r".\x08", "", proc.stdout)


class InstalledTree:
    """Checks shared by the staged install and the unpacked package."""

    root = None

    def test_binary_runs(self):
        binary = os.path.join(self.root, "usr/bin/vouchctl")
        self.assertEqual(check([binary, "--version"]).stdout, "1.0.0 (37)\n")
        out = check([binary, "--help"]).stdout
        self.assertIn("Manage submissions to the Corvane notary service", out)

    def test_files_in_their_standard_places(self):
        for path in (MAN_PAGE, BASH_COMPLETION, ZSH_COMPLETION, FISH_COMPLETION, "usr/share/doc/vouchctl/README.md"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        # Each script is the one the installed binary prints.
        binary = os.path.join(self.root, "usr/bin/vouchctl")
        for shell, path in (("bash", BASH_COMPLETION), ("zsh", ZSH_COMPLETION), ("fish", FISH_COMPLETION)):
            with open(os.path.join(self.root, path)) as f:
                self.assertEqual(f.read(), check([binary, "--generate-completion-script", shell]).stdout, shell)

    def test_bash_completion_loads_and_completes(self):
        script = os.path.join(self.root, BASH_COMPLETION)
        self.assertEqual(shell_completion.bash_completions(script, ["vouchctl", "sub"]), ["submit"])
        self.assertEqual(shell_completion.bash_completions(script, ["vouchctl", "info", "-f", ""]),
                         ["normal", "json", "plist"])

    def test_man_page_renders(self):
        page = os.path.join(self.root, MAN_PAGE)
        text = rendered_man_page(page)
        self.assertTrue(text.startswith("VOUCHCTL(1)"), text[:80])
        if shutil.which("mandoc"):
            with gzip.open(page, "rt") as f:
                proc = subprocess.run(["mandoc", "-Tlint", "-Wwarning"], input=f.read(), capture_output=True,
                                      text=True, timeout=60)
            self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))
        if shutil.which("man"):
            # man finds the page by name under the root's manual tree.
            proc = check(["man", "--manpath", os.path.join(self.root, "usr/share/man"), "vouchctl"],
                         env={**os.environ, "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80"})
            self.assertIn("EXIT STATUS", proc.stdout)


class StagedInstall(InstalledTree, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        check([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"], env={**os.environ, "DESTDIR": cls.root})

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_prefix_decides_the_tree(self):
        with tempfile.TemporaryDirectory() as prefix:
            check([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
            for path in ("bin/vouchctl", "share/man/man1/vouchctl.1.gz",
                         "share/bash-completion/completions/vouchctl", "share/zsh/vendor-completions/_vouchctl",
                         "share/fish/vendor_completions.d/vouchctl.fish"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)


class DebianPackage(InstalledTree, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        cls.scratch = tempfile.TemporaryDirectory()
        out = os.path.join(cls.scratch.name, "out")
        check([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
              cwd=cls.scratch.name)
        packages = [name for name in os.listdir(out) if name.endswith(".deb")]
        assert len(packages) == 1, packages
        cls.deb = os.path.join(out, packages[0])
        cls.root = os.path.join(cls.scratch.name, "root")
        check(["dpkg", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, name):
        return check(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), "vouchctl_1.0.0_" + self.field("Architecture") + ".deb")
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Section")),
                         ("vouchctl", "1.0.0", "utils"))
        self.assertTrue(self.field("Maintainer"))
        self.assertTrue(self.field("Description"))
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # unzip by hand; the libraries from the binary's own needs.
        for package in ("unzip", "libc6", "libcurl4", "libssl3", "libsecret-1-0", "libzip4", "libarchive13"):
            self.assertIn(package, depends)

    def test_apt_would_install_it(self):
        if not shutil.which("apt-get"):
            self.skipTest("apt-get is not installed")
        proc = subprocess.run(["apt-get", "install", "-s", "-q", self.deb], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("Inst vouchctl (1.0.0", proc.stdout)


class ManPageContents(unittest.TestCase):
    """The page documents what --help shows, and the hand-written sections the README also states."""

    @classmethod
    def setUpClass(cls):
        cls.text = rendered_man_page(os.path.join(BUILD_DIR, "doc/vouchctl.1.gz"))

    def test_every_subcommand_and_option_of_help(self):
        def help_of(*args):
            return check([BIN, *args]).stdout
        for command in SUBCOMMANDS:
            self.assertRegex(self.text, r"\n   " + command + r" \[options\]")
            names = set(re.findall(r"(?<![\w-])--?[a-z0-9][a-z0-9-]*", help_of(command, "--help").split("OPTIONS:")[1]))
            self.assertTrue(names)
            for name in names:
                self.assertIn(name, self.text, (command, name))
        for name in re.findall(r"--[a-z][a-z-]*", help_of("--help").split("OPTIONS:")[1].split("SUBCOMMANDS:")[0]):
            self.assertIn(name, self.text)

    def test_hand_written_sections(self):
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FILES", "ENVIRONMENT",
                        "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(self.text, "\n" + heading + "\n")
        for text in ("${XDG_CONFIG_HOME:-$HOME/.config}/vouchctl/defaults.plist", "qv-api-base-url",
                     "qv-submission-basename", "qv-upload-chunk-size-mb", "qv-upload-connection-timeout",
                     "SSL_CERT_FILE", "SSL_CERT_DIR", "AWS_CA_BUNDLE", "https_proxy", "VOUCHCTL_S3_ENDPOINT_URL",
                     "VOUCHCTL_TEST_TIME_SCALE",
                     "XDG_CONFIG_HOME", "TMPDIR", "DBUS_SESSION_BUS_ADDRESS"):
            self.assertIn(text, self.text)
        statuses = self.text.split("\nEXIT STATUS\n")[1].split("\nEXAMPLES\n")[0]
        self.assertEqual(re.findall(r"^ {7}(\d+)", statuses, re.M), ["0", "1", "64", "69", "124", "130"])
        self.assertIn("130, 143", statuses)


if __name__ == "__main__":
    unittest.main()

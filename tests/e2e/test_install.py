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

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps")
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
        # Whether or not vouchctl is installed here already (an older or the same version): apt's state
        # is this machine's, or a copy of it in which the package counts as installed.
        with open("/var/lib/dpkg/status") as f:
            status = f.read()
        control = check(["dpkg-deb", "-f", self.deb]).stdout
        recorded = "\n" + control.replace("Package: vouchctl\n", "Package: vouchctl\nStatus: install ok installed\n")
        for installed, state in (("as found", status), ("vouchctl installed", status + recorded)):
            with self.subTest(installed), tempfile.NamedTemporaryFile("w", suffix=".status") as copy:
                copy.write(state)
                copy.flush()
                proc = subprocess.run(["apt-get", "-o", "Dir::State::status=" + copy.name, "install", "-s", "-q",
                                       "--reinstall", self.deb], capture_output=True, text=True, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertRegex(proc.stdout, r"(?m)^Inst vouchctl (\[[^]]*\] )?\(1\.0\.0 ")


def listed_packages(*options):
    return check([INSTALL_DEPS, *options]).stdout.split("\n")[:-1]


def installed_closure(packages):
    """The installed packages that `packages` and the essential packages (on every Debian system) pull
    in through Depends and Pre-Depends, themselves included; every installed alternative and every
    installed provider of a virtual package counts."""
    fields = check(["dpkg-query", "-W", "-f",
                    "${Package}\t${Status}\t${Essential}\t${Depends}, ${Pre-Depends}\t${Provides}\n"])
    depends, providers, essential = {}, {}, []
    for line in fields.stdout.splitlines():
        name, status, is_essential, needs, provides = line.split("\t")
        if not status.endswith(" installed"):
            continue
        if is_essential == "yes":
            essential.append(name)
        depends[name] = [alternative.strip().split(" ")[0].split(":")[0]
                         for entry in needs.split(",") for alternative in entry.split("|") if alternative.strip()]
        for virtual in provides.split(","):
            if virtual.strip():
                providers.setdefault(virtual.strip().split(" ")[0], []).append(name)
    closure, todo = set(), [*packages, *essential]
    while todo:
        name = todo.pop()
        if name in closure:
            continue
        if name not in depends:
            todo += providers.get(name, [])
            continue
        closure.add(name)
        todo += depends[name]
    return closure


def owners(path):
    """The packages that own a path: the path itself or, for a symbolic link (an alternative, a
    library's development link), a file it leads to; each also under its other name on a system whose
    /bin, /sbin and /lib are links into /usr."""
    chain = [path]
    while os.path.islink(chain[-1]) and len(chain) < 10:
        chain.append(os.path.join(os.path.dirname(chain[-1]), os.readlink(chain[-1])))
    for candidate in map(os.path.normpath, chain):
        for merged, unmerged in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/usr/lib/", "/lib/")):
            if candidate.startswith(merged):
                names = [candidate, unmerged + candidate[len(merged):]]
                break
            if candidate.startswith(unmerged):
                names = [candidate, merged + candidate[len(unmerged):]]
                break
        else:
            names = [candidate]
        for name in names:
            proc = subprocess.run(["dpkg", "-S", name], capture_output=True, text=True, timeout=60)
            found = set()
            for line in proc.stdout.splitlines():
                found.update(owner.strip().split(":")[0] for owner in line.rsplit(": ", 1)[0].split(","))
            if found:
                return found
    return set()


class BuildDependencies(unittest.TestCase):
    """scripts/install-deps --build installs what building the program and its package needs, and
    nothing of the tests; --list prints a set, one package per line."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-query"):
            raise unittest.SkipTest("dpkg-query is not installed")
        cls.build = listed_packages("--list", "--build")
        cls.everything = listed_packages("--list")
        cls.closure = installed_closure(cls.build)

    def test_lists(self):
        self.assertEqual(listed_packages("--build", "--list"), self.build)
        self.assertTrue(self.build)
        self.assertLess(set(self.build), set(self.everything))
        self.assertEqual(len(set(self.everything)), len(self.everything))
        # Every name is a real package: install-deps has installed each of them here.
        self.assertEqual(set(self.everything) - installed_closure(self.everything), set())
        proc = subprocess.run([INSTALL_DEPS, "--lists"], capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (2, ""))
        self.assertIn("usage: scripts/install-deps [--build] [--list]", proc.stderr)

    def test_the_build_set_configures_builds_and_packages_without_test_libraries(self):
        with tempfile.TemporaryDirectory() as build_dir:
            # Configure as the README's Install section does; finding a test library would fail it.
            check([CMAKE, "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DVOUCHCTL_BUILD_TESTS=OFF",
                   "-DVOUCHCTL_BUILD_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                   "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"])
            with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
                found = [value for name, value in re.findall(r"^([A-Za-z0-9_]+):(?:FILEPATH|PATH)=(/.+)$", f.read(), re.M)
                         if not name.startswith("CMAKE_INSTALL_") and os.path.exists(value)]
        self.assertGreater(len(found), 10)
        # What the build runs besides the compiler: libzip's CMake file checks for its tools, the
        # manual page is gzipped, and cpack reads the binary's dependencies and strips it.
        tools = [shutil.which(tool) for tool in ("zipcmp", "zipmerge", "ziptool", "gzip", "dpkg-shlibdeps", "file",
                                                   "strip", "ninja", "cmake", "pkg-config", "c++")]
        self.assertNotIn(None, tools)
        for path in found + tools:
            with self.subTest(path=path):
                self.assertTrue(owners(path) & self.closure, f"{path} ({owners(path)}) is not in the --build set")
        for path in ("/usr/include/gtest/gtest.h", "/usr/include/gmock/gmock.h", "/usr/include/benchmark/benchmark.h",
                     "/usr/bin/radosgw", "/usr/bin/ceph-mon", "/usr/bin/gnome-keyring-daemon",
                     "/usr/lib/python3/dist-packages/boto3/__init__.py", "/usr/bin/aws", "/usr/bin/rclone"):
            if os.path.exists(path):
                self.assertFalse(owners(path) & self.closure, f"{path} belongs to the tests, not to the build")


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

"""Asks real shells what a completion script offers, the way a user's TAB would.

    bash_completions(script, ["vouchctl", "info", "-f", ""])  -> ["normal", "json", "plist"]
    bash_screens(script, [("vouchctl submit my\\ a", ["my\\ app.zip"])], cwd)  -> [text shown after TAB]
    fish_completions(script, "vouchctl info -f ")              -> ["json", "normal", "plist"]
    zsh_screens(directory_with__vouchctl, [("vouchctl info -f ", ["json"])])  -> [text shown after TAB]

bash runs the completion function directly with COMP_WORDS set, or interactively on a pseudo-terminal
to see what its line editor makes of the candidates (quoting); fish answers `complete -C`; zsh
completes only inside its line editor, so it runs interactively on a pseudo-terminal.
"""
import os
import pty
import re
import select
import shutil
import subprocess
import time

_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|[\x07\r]")


def bash_completions(script, words, cwd=None):
    """The words bash would offer for the last element of `words` (the word being typed)."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    probe = (f'source "$1" || exit 3\nCOMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n'
             f'COMP_LINE="${{COMP_WORDS[*]}}"; COMP_POINT=${{#COMP_LINE}}\n'
             f'_{os.path.basename(words[0])}\nprintf "%s\\n" "${{COMPREPLY[@]}}"\n')
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", probe, "probe", script],
                          capture_output=True, text=True, cwd=cwd, timeout=30)
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError(f"bash completion failed ({proc.returncode}): {proc.stderr}")
    return [line for line in proc.stdout.splitlines() if line]


def fish_completions(script, line):
    """The candidates fish lists for the command line `line`, without their descriptions."""
    proc = subprocess.run(["fish", "--no-config", "-c", 'source $argv[1]; and complete -C"$argv[2]"', script, line],
                          capture_output=True, text=True, timeout=30)
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError(f"fish completion failed ({proc.returncode}): {proc.stderr}")
    return [entry.split("\t")[0] for entry in proc.stdout.splitlines() if entry]


def _read_until(fd, done, limit=20.0):
    """Reads the terminal until done(text so far) holds or `limit` seconds have passed."""
    out = ""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not done(out):
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += _ESCAPES.sub("", chunk.decode(errors="replace"))
    return out


def bash_screens(script, probes, cwd):
    """For each (command line, words), what an interactive bash shows after the line and a TAB, with
    `script` loaded and `cwd` as its directory: the line as completion left it and, when the completion
    is ambiguous, the list of candidates (show-all-if-ambiguous is on). Reading stops once every one of
    the words is on the screen, or after a time limit; the caller checks the words."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "HOME": cwd, "LANG": "C.UTF-8",
               "INPUTRC": "/dev/null"}
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
    screens = []
    try:
        os.write(fd, b"source '%s'; bind 'set show-all-if-ambiguous on'; bind 'set completion-query-items 0'; "
                     b"PS1='bash-''probe> '\n" % script.encode())
        _read_until(fd, lambda text: "bash-probe> " in text)
        for line, words in probes:
            _read_until(fd, lambda text: False, limit=0.3)  # until bash is quiet
            os.write(fd, line.encode() + b"\t")
            screens.append(_read_until(fd, lambda text: all(w in text for w in words), limit=15))
            os.write(fd, b"\x03")  # abandon the line
            _read_until(fd, lambda text: "bash-probe> " in text, limit=5)
        os.write(fd, b"exit\n")
        _read_until(fd, lambda text: False, limit=1)
    finally:
        os.close(fd)
        os.waitpid(pid, 0)
    return screens


_PROMPT = "zsh-probe> "


def zsh_screens(function_dir, probes):
    """For each (command line, words), what an interactive zsh shows after the line and a TAB, with
    the completion functions of `function_dir` first on fpath. Reading stops once every one of the
    words is on the screen, or after a time limit; the caller checks the words."""
    pid, fd = pty.fork()
    if pid == 0:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "HOME": function_dir,
               "LANG": "C.UTF-8"}
        os.execvpe("zsh", ["zsh", "-f", "-i"], env)
    screens = []
    try:
        # The quotes keep the echoed command itself from matching what is waited for.
        os.write(fd, b"fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
                     b"zstyle ':completion:*' list-prompt ''; PS1='zsh-''probe> '; echo\n" % function_dir.encode())
        _read_until(fd, lambda text: _PROMPT in text)
        for line, words in probes:
            # Keys typed while zsh is still redrawing its prompt can be lost (the first letter of the
            # line, say); the completion is then of another line, so such a probe is typed again.
            for attempt in range(3):
                _read_until(fd, lambda text: False, limit=0.3 * (attempt + 1))  # until zsh is quiet
                os.write(fd, line.encode() + b"\t")
                screen = _read_until(fd, lambda text: all(w in text for w in words), limit=15)
                os.write(fd, b"\x03")  # abandon the line
                _read_until(fd, lambda text: _PROMPT in text, limit=5)
                if all(w in screen for w in words):
                    break
            screens.append(screen)
        os.write(fd, b"exit\n")
        _read_until(fd, lambda text: False, limit=1)
    finally:
        os.close(fd)
        os.waitpid(pid, 0)
    return screens


def have(shell):
    return shutil.which(shell) is not None

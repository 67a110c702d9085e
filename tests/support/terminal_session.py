"""Runs a program with a pseudo-terminal as its controlling terminal.

Standard input, output and error stay pipes, so a test sees each stream on its
own, while prompts that a program writes to /dev/tty (password prompts) appear
on the pseudo-terminal and are answered from a script (pass stdin_tty=True to
make the terminal standard input too):

    result = run_with_terminal([binary, ...], env,
                               answers=[("Password for keychain", "secret")],
                               stdin=b"")
    result.returncode, result.stdout, result.stderr, result.terminal

An answer of None sends end of input (Ctrl-D) instead of a line.
"""
import fcntl
import os
import pty
import select
import subprocess
import termios
import threading
import time
from dataclasses import dataclass

from vouchctl_testlib import check_run_for_secrets


@dataclass
class TerminalResult:
    returncode: int
    stdout: str
    stderr: str
    terminal: str


def _answer_prompts(master: int, answers, transcript: list, done: threading.Event) -> None:
    pending = list(answers)
    seen = ""
    position = 0
    while not done.is_set():
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
            transcript.append(chunk)
        while pending:
            prompt, answer = pending[0]
            found = seen.find(prompt, position)
            if found < 0:
                break
            position = found + len(prompt)
            pending.pop(0)
            # Let the program switch echo off before the answer arrives.
            time.sleep(0.05)
            os.write(master, b"\x04" if answer is None else answer.encode() + b"\n")


def run_with_terminal(argv, env, answers=(), stdin: bytes = b"", timeout: float = 60,
                      stdin_tty: bool = False) -> TerminalResult:
    """With stdin_tty the terminal is standard input as well (and `stdin` is not used)."""
    master, slave = pty.openpty()

    def make_controlling_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(argv, env=env, stdin=slave if stdin_tty else subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=make_controlling_terminal, pass_fds=(slave,))
    os.close(slave)
    transcript: list = []
    done = threading.Event()
    reader = threading.Thread(target=_answer_prompts, args=(master, answers, transcript, done), daemon=True)
    reader.start()
    try:
        stdout, stderr = process.communicate(None if stdin_tty else stdin, timeout=timeout)
    finally:
        done.set()
        reader.join(timeout=5)
        os.close(master)
    terminal = b"".join(transcript)
    check_run_for_secrets(argv[1:], ("standard output", stdout), ("standard error", stderr), ("terminal", terminal))
    return TerminalResult(process.returncode, stdout.decode(errors="replace"), stderr.decode(errors="replace"),
                          terminal.decode(errors="replace"))


def run_without_terminal(argv, env, stdin: bytes = b"", timeout: float = 60) -> TerminalResult:
    """Runs the program in a new session without any controlling terminal."""
    process = subprocess.run(argv, env=env, input=stdin, capture_output=True, timeout=timeout, start_new_session=True)
    check_run_for_secrets(argv[1:], ("standard output", process.stdout), ("standard error", process.stderr))
    return TerminalResult(process.returncode, process.stdout.decode(errors="replace"),
                          process.stderr.decode(errors="replace"), "")

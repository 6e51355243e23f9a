#!/usr/bin/python3
"""Runs the shell sessions that a document shows and compares what each
command prints with the text the document gives for it.

    doc_transcript.py --tool-dir DIR DOCUMENT

DOCUMENT is a Markdown file, whose sessions are the fenced blocks that start
with a "$ " line, or a manual page, whose sessions are its .EX/.EE blocks.
All sessions of one document run in order in one bash process, as a reader
would type them into one shell: "$ " starts a command, "> " continues it, the
lines up to the next command are what it prints (standard output and error),
"[exit status N]" is its exit status (0 when the document shows none, unless
the next command is "echo $?"), and a
line such as "(the hold process prints:)" is a note to the reader.

What differs from run to run is masked: process ids (a number after
"process", "processes", "Process" or "kill -SIGNAL", before "running" or
"ended", in a demo folder's name) match any number, the same one wherever the
document repeats it, and a command that names such an id gets the real one;
the folder /tmp/ is a fresh temporary folder (in commands and in what they
print) that every account may pass through, as through /tmp itself, so that
a session can share a store with other accounts; the time zone is UTC. A command ending in "&" runs in the
background; what it prints at once is compared when it has printed that many
lines, what it prints as it ends after a "kill" of it is compared as the
kill's output.

The tool comes from DIR: copied, with the libraries that --library names,
into the session's folder, which every account may pass through, and that
copy put first on the PATH (its libraries on LD_LIBRARY_PATH), so that a
command run as another account (runuser) reaches the tool also where the
tree it was built in is closed to other accounts (a clone in a folder of
mode 0700, as root's home is). Exit status 0 when every command printed what
the document shows, 1 otherwise (each difference named with the document's
line), 77 with the reason when not run as root (the sessions are root's, as
the documents say) or when a document that runs commands as another account
finds no folder open to them for the session.
"""

import argparse
import difflib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COMMAND_TIMEOUT = 60.0
BACKGROUND_TIMEOUT = 10.0
MARK = "\x1etranscript-mark"

# Numbers that are process ids: group 1 of each pattern.
PID_PATTERNS = [
    re.compile(r"\bprocess(?:es)? (\d+)"),
    re.compile(r"\bProcess (\d+)"),
    re.compile(r"\b(\d+) (?:running|ended)\b"),
    re.compile(r"\bkill -[A-Z]+ (\d+)"),
    re.compile(r"\btarncascade-demo-(\d+)"),
]
NOTE = re.compile(r"^\(.*:\)$")
EXIT_LINE = re.compile(r"^\[exit status (\d+)\]$")
BACKGROUND = re.compile(r"\s&\s*$")
KILL = re.compile(r"\bkill\b.*?(\d+)\s*$")


class Line:
    def __init__(self, number, text):
        self.number = number
        self.text = text


class Command:
    def __init__(self, line):
        self.line = line            # the document line of its "$ "
        self.text = line.text[2:]
        self.output = []            # Line
        self.exit_status = 0
        self.exit_line = None

    def add_output(self, line):
        match = EXIT_LINE.match(line.text)
        if match:
            self.exit_status = int(match.group(1))
            self.exit_line = line
        elif not NOTE.match(line.text):
            self.output.append(line)


def markdown_sessions(text):
    """The fenced blocks whose first line is a command, as lists of Line."""
    sessions, block, fenced = [], None, False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            if fenced and block is not None:
                sessions.append(block)
            fenced, block = not fenced, None
            continue
        if fenced:
            if block is None:
                block = [Line(number, line)] if line.startswith("$ ") else False
            elif block is not False:
                block.append(Line(number, line))
    return [session for session in sessions if session]


ROFF_ESCAPES = {"\\-": "-", "\\e": "\\", "\\(aq": "'", "\\(dq": '"', "\\&": "", "\\%": ""}


def roff_text(line, number):
    out, at = "", 0
    while at < len(line):
        if line[at] != "\\":
            out += line[at]
            at += 1
            continue
        for escape, replacement in ROFF_ESCAPES.items():
            if line.startswith(escape, at):
                out += replacement
                at += len(escape)
                break
        else:
            raise SystemExit("line %d: a roff escape this runner does not read: %r" % (number, line[at:at + 4]))
    return out


def manual_sessions(text):
    """The .EX/.EE blocks of a manual page that start with a command."""
    sessions, block = [], None
    for number, line in enumerate(text.split("\n"), 1):
        if line == ".EX":
            block = []
        elif line == ".EE":
            if block and block[0].text.startswith("$ "):
                sessions.append(block)
            block = None
        elif block is not None:
            block.append(Line(number, roff_text(line, number)))
    return sessions


def commands_of(sessions):
    commands = []
    for session in sessions:
        for line in session:
            if line.text.startswith("$ "):
                commands.append(Command(line))
            elif line.text.startswith("> ") and commands and not commands[-1].output:
                commands[-1].text += "\n" + line.text[2:]
            else:
                commands[-1].add_output(line)
    # A command followed by "echo $?" shows its exit status that way.
    for command, following in zip(commands, commands[1:]):
        if following.text.strip() == "echo $?" and command.exit_line is None:
            command.exit_status = None
    return commands


class Masks:
    """The document's process ids bound to the real ones as they show up."""

    def __init__(self):
        self.bound = {}

    def pattern(self, text):
        spans = sorted({match.span(1) for pattern in PID_PATTERNS for match in pattern.finditer(text)})
        regex, at, seen = "", 0, set()
        for start, end in spans:
            regex += re.escape(text[at:start])
            pid = text[start:end]
            if pid in self.bound:
                regex += re.escape(self.bound[pid])
            elif pid in seen:
                regex += "(?P=p%s)" % pid
            else:
                regex += r"(?P<p%s>\d+)" % pid
                seen.add(pid)
            at = end
        return re.compile(regex + re.escape(text[at:]))

    def matches(self, expected, actual):
        match = self.pattern(expected).fullmatch(actual)
        if not match:
            return False
        for name, value in match.groupdict().items():
            self.bound[name[1:]] = value
        return True

    def command(self, text):
        for pid, real in self.bound.items():
            text = re.sub(r"\b%s\b" % pid, real, text)
        return text


class Shell:
    """One bash process, fed one command at a time on a descriptor of its own."""

    def __init__(self, folder, environment):
        read_end, self.commands = os.pipe()
        self.process = subprocess.Popen(
            ["bash", "--noprofile", "--norc", "/dev/fd/%d" % read_end], cwd=folder, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=(read_end,))
        os.close(read_end)
        self.buffer = b""
        self.send("exec 2>&1")

    def send(self, text):
        os.write(self.commands, (text + "\n").encode())

    def run(self, text):
        """Runs the command; (what it printed, its exit status), or None when it did not end in time."""
        self.send("%s\n__transcript_status=$?; printf '%s %%d\\n' $__transcript_status; (exit $__transcript_status)"
                  % (text, MARK))
        deadline = time.monotonic() + COMMAND_TIMEOUT
        mark = MARK.encode()
        while mark not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        printed, _, rest = self.buffer.partition(mark)
        status, _, self.buffer = rest.partition(b"\n")
        return printed.decode("utf-8", "backslashreplace"), int(status)

    def close(self):
        try:
            os.close(self.commands)
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class Background:
    def __init__(self, command, pid, log):
        self.command = command
        self.pid = pid
        self.log = log
        self.read = 0

    def new_output(self):
        with open(self.log, "rb") as log:
            log.seek(self.read)
            text = log.read()
        self.read += len(text)
        return text.decode("utf-8", "backslashreplace")

    def lines_waiting(self):
        with open(self.log, "rb") as log:
            log.seek(self.read)
            return log.read().count(b"\n")


def open_to_every_account(folder):
    """Whether every account may pass through each folder on the way to this one."""
    path = os.path.realpath(folder)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class Session:
    def __init__(self, document, tool_dir, libraries):
        self.document = document
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="tarn-transcript-"))
        # Every account may pass through it, as through /tmp, which it stands
        # for: a session shares a store there with other accounts.
        os.chmod(self.folder, 0o755)
        # The tool and its libraries where those accounts reach them, in a
        # dot folder, which the listings a document shows leave out.
        tools = os.path.join(self.folder, ".tool")
        os.mkdir(tools)
        os.chmod(tools, 0o755)
        for program in os.listdir(tool_dir):
            source = os.path.join(tool_dir, program)
            if program.startswith("tarncascade") and os.path.isfile(source) and os.access(source, os.X_OK):
                shutil.copy2(source, tools)
        for library in libraries:
            shutil.copy2(library, tools)
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("TARN_") and key not in ("CDPATH", "BASH_ENV", "ENV")}
        if libraries:
            environment["LD_LIBRARY_PATH"] = tools
        environment.update({
            "PATH": tools + os.pathsep + environment.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            "LC_ALL": "C.UTF-8",
            "TMPDIR": self.folder,
            "HOME": self.folder,
            # A command that forgets to move the store still stays out of the machine's.
            "TARN_CASCADE_FILE_LOCATION": os.path.join(self.folder, "unmoved-store") + "/",
        })
        self.shell = Shell(self.folder, environment)
        self.masks = Masks()
        self.jobs = []
        self.failures = 0

    def local(self, text):
        return text.replace("/tmp/", self.folder + "/")

    def shown(self, text):
        return text.replace(self.folder + "/", "/tmp/").replace(self.folder, "/tmp")

    def fail(self, command, message, expected=None, printed=None):
        self.failures += 1
        print("%s:%d: %s" % (self.document, command.line.number, command.text.replace("\n", "\n    ")))
        print("  " + message)
        if expected is not None:
            if expected:
                label = "%s, lines %d to %d" % (self.document, expected[0].number, expected[-1].number)
            else:
                label = "%s, nothing after line %d" % (self.document, command.line.number)
            diff = difflib.unified_diff([line.text for line in expected], printed, label, "printed", lineterm="", n=2)
            for line in diff:
                print("    " + line)

    def compare(self, command, expected, printed_text):
        printed = self.shown(printed_text).split("\n")
        if printed and printed[-1] == "":
            printed.pop()
        if len(printed) == len(expected) and all(self.masks.matches(line.text, actual)
                                                 for line, actual in zip(expected, printed)):
            return True
        for line, actual in zip(expected, printed):
            if not self.masks.matches(line.text, actual):
                detail = "document line %d differs: %r, printed %r" % (line.number, line.text, actual)
                break
        else:
            detail = "the document shows %d lines, the command printed %d" % (len(expected), len(printed))
        self.fail(command, detail, expected, printed)
        return False

    def run(self, command):
        text = self.local(self.masks.command(command.text))
        if BACKGROUND.search(text):
            self.run_background(command, BACKGROUND.sub("", text))
            return
        result = self.shell.run(text)
        if result is None:
            self.fail(command, "did not end within %d s" % COMMAND_TIMEOUT)
            return
        printed, status = result
        killed = KILL.search(text)
        for job in self.jobs:
            if killed and killed.group(1) == job.pid:
                # What the background command prints as it ends shows after the kill.
                self.shell.run("wait %s" % job.pid)
                self.shell.run("(exit %d)" % status)
                printed += job.new_output()
        self.compare(command, command.output, printed)
        if command.exit_status is not None and status != command.exit_status:
            where = " (line %d)" % command.exit_line.number if command.exit_line else ""
            self.fail(command, "exit status %d; the document shows %d%s" % (status, command.exit_status, where))

    def run_background(self, command, text):
        log = os.path.join(self.folder, ".background-%d" % len(self.jobs))
        open(log, "wb").close()
        result = self.shell.run("%s </dev/null >%s 2>&1 &\necho $!" % (text, log))
        if result is None:
            self.fail(command, "could not be started")
            return
        job = Background(command, result[0].strip(), log)
        self.jobs.append(job)
        deadline = time.monotonic() + BACKGROUND_TIMEOUT
        while job.lines_waiting() < len(command.output) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.compare(command, command.output, job.new_output())

    def finish(self):
        for job in self.jobs:
            try:
                os.kill(int(job.pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        self.shell.close()
        for job in self.jobs:
            left = job.new_output()
            if left:
                self.fail(job.command, "printed more in the background than the document shows: %r" % left)
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool-dir", required=True)
    parser.add_argument("--library", action="append", default=[],
                        help="a shared library the tool needs, copied beside it (under its soname)")
    parser.add_argument("document")
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the documents' sessions are root's; run as root")
        return 77
    with open(arguments.document, encoding="utf-8") as document:
        text = document.read()
    sessions = manual_sessions(text) if re.search(r"\.[1-9]$", arguments.document) else markdown_sessions(text)
    commands = commands_of(sessions)
    if not commands:
        print("%s: no session found" % arguments.document)
        return 1
    if any(re.search(r"\brunuser\b", command.text) for command in commands) and \
            not open_to_every_account(tempfile.gettempdir()):
        print("skipped: %s runs commands as other accounts, and the temporary folder %s is closed to them"
              % (arguments.document, tempfile.gettempdir()))
        return 77
    session = Session(arguments.document, arguments.tool_dir, arguments.library)
    try:
        for command in commands:
            session.run(command)
    finally:
        session.finish()
    shown = arguments.document
    if session.failures:
        print("%s: %d differences from the document in %d commands" % (shown, session.failures, len(commands)))
        return 1
    print("%s: %d commands of %d blocks, each printed what the document shows" % (shown, len(commands),
                                                                                   len(sessions)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

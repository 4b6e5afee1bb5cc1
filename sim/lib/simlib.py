# Shared helpers of the stand-ins: the state directory, the call log, and the
# fail/hang switches read from the environment (see sim/README.md).
import fcntl
import json
import os
import shlex
import sys
import time

SIM_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_ROOT = os.path.dirname(SIM_ROOT)

# The appliance's own units: installed, active and enabled from the start.
SEEDED_UNITS = ("tavo-velmar-ble.service", "tavo-velmar-local-api.service", "tavo-velmar-daemon.service",
                "nginx.service", "avahi-daemon.service")


def state_dir():
    path = os.environ.get("ZQ_SIM_STATE_DIR") or os.path.join(REPO_ROOT, "var", "sim")
    os.makedirs(path, exist_ok=True)
    return path


def state_path(*parts):
    path = os.path.join(state_dir(), *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def log_call(program, args):
    line = " ".join([program] + [shlex.quote(a) for a in args]) + "\n"
    # One write on an O_APPEND descriptor, so lines of concurrent calls never mix.
    try:
        fd = os.open(state_path("calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    except OSError:
        # A sandboxed service cannot write the state directory: its journal gets the call.
        sys.stderr.write(line)
        sys.stderr.flush()
        return
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def _rules(variable):
    for entry in os.environ.get(variable, "").replace("\n", ";").split(";"):
        entry = entry.strip()
        if not entry:
            continue
        pattern, _, value = entry.partition("=")
        words = pattern.split(":")
        yield words[0], words[1:], value.strip()


def _matches(words, args):
    # The words must appear among the arguments in this order (not necessarily adjacent).
    position = 0
    for word in words:
        try:
            position = args.index(word, position) + 1
        except ValueError:
            return False
    return True


def apply_switches(program, args):
    """Hang or fail as ZQ_SIM_HANG / ZQ_SIM_FAIL say; returns only when neither applies."""
    for name, words, value in _rules("ZQ_SIM_HANG"):
        if name == program and _matches(words, args):
            try:
                seconds = float(value) if value else None
            except ValueError:
                seconds = None
            if seconds is not None:
                time.sleep(seconds)
                break
            while True:
                time.sleep(3600)
    for name, words, value in _rules("ZQ_SIM_FAIL"):
        if name == program and _matches(words, args):
            code = int(value) if value.isdigit() else 1
            sys.stderr.write("sim: forced failure of %s\n" % " ".join([program] + args))
            sys.exit(code)


def begin(program, logged_args=None):
    """Every stand-in starts here: log the call, then obey the switches."""
    args = sys.argv[1:]
    log_call(program, args if logged_args is None else logged_args)
    apply_switches(program, args)
    return args


class Locked:
    """An exclusive lock on a file in the state directory, for read-modify-write."""

    def __init__(self, name):
        self.path = state_path(name)

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def write_atomic(path, data, mode, tmp_suffix=".tmp"):
    """Write through a temporary file created with its final mode, then rename."""
    directory = os.path.dirname(path) or "."
    os.makedirs(directory, exist_ok=True)
    tmp = path + tmp_suffix + ".%d" % os.getpid()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.fchmod(fd, mode)
        os.write(fd, data.encode("utf-8") if isinstance(data, str) else data)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def now():
    return int(time.time())


def iso_now():
    return time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime())


def journal(unit, message):
    """Append one journal line of a unit, read back by the journalctl stand-in."""
    line = "%s sim %s[%d]: %s\n" % (iso_now(), unit.split(".")[0], os.getpid(), message)
    fd = os.open(state_path("journal", unit + ".log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def detach():
    """Fork a child that outlives the caller and holds none of its descriptors, so a
    parent reading our stdout/stderr sees end-of-file when we exit. Returns True in
    the child."""
    pid = os.fork()
    if pid != 0:
        os.waitpid(pid, 0)
        return False
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    os.closerange(3, 65536)
    return True

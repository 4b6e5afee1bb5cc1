#!/usr/bin/python3
"""Kills the daemon with SIGKILL while a failed install restores its runtime, again and again.

    bench/restore_kill_loop.py BUILD_DIR [kills] [files]

Everything lives in a fresh temporary directory; the daemon listens on loopback only and
runs with the sim/ stand-ins. A first install lays down a runtime of `files` files; every
later install (each with a new draft, so every step runs again) has an installer that
changes a part of that tree and fails, so the step's snapshot is restored. While that
restore runs, the daemon is killed at a random moment. After each kill the runtime root
must hold either the tree the failed step left or the restored backup, byte for byte and
mode for mode; then the daemon is started again and the next install runs.
"""

import hashlib
import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(SOURCE, "sim")
WRITE = {"x-tavo-local-write": "setup-ui", "content-type": "application/json"}

INSTALL = r"""#!/bin/sh
# populate: lay down the runtime; otherwise change a part of it and fail.
set -e
root="$TAVO_VELMAR_RUNTIME_ROOT"
if [ "$(cat "$ZQ_KILL_LOOP_DIR/mode")" = populate ]; then
    python3 - "$root" "$ZQ_KILL_LOOP_FILES" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "velmar-agent", "lib", "pkg%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "mod%05d.py" % i)
    with open(p, "wb") as f:
        f.write((("# module %d\n" % i) * (1 + i % 50)).encode())
    os.chmod(p, 0o644 if i % 7 else 0o600)
os.makedirs(os.path.join(root, ".local", "bin"), exist_ok=True)
b = os.path.join(root, ".local", "bin", "velmar")
with open(b, "w") as f:
    f.write("#!/bin/sh\necho velmar 1.0\n")
os.chmod(b, 0o755)
os.symlink("velmar-agent/lib/pkg00", os.path.join(root, "current"))
EOF
    exit 0
fi
python3 - "$root" "$ZQ_KILL_LOOP_FILES" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
r = random.Random()
for i in r.sample(range(count), count // 10):
    p = os.path.join(root, "velmar-agent", "lib", "pkg%02d" % (i % 40), "mod%05d.py" % i)
    if os.path.exists(p):
        if i % 3 == 0:
            os.unlink(p)
        else:
            with open(p, "ab") as f:
                f.write(b"# changed by a failed install\n")
            os.chmod(p, 0o640)
with open(os.path.join(root, "data", "partial-%d" % r.randrange(1 << 30)), "w") as f:
    f.write("half")
EOF
echo "install failed on purpose" >&2
touch "$ZQ_KILL_LOOP_DIR/install-failed"
exit 1
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers=WRITE if body is not None else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def tree(root):
    """path -> (type, mode, sha256 of the content or the link text)."""
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [""] + dirnames + filenames:
            p = os.path.join(dirpath, name) if name else dirpath
            if name == "" and dirpath != root:
                continue
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                detail = os.readlink(p)
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    detail = hashlib.sha256(f.read()).hexdigest()
            else:
                detail = ""
            out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), detail)
    return out


# The restore gives these their access modes again once the tree is back (no owners or
# groups are copied); the group "tavo", when the machine has one, gets 0750.
ACCESS_TARGETS = [".", "config", "data", "logs", ".local/bin", "velmar-agent", "velmar-agent/venv",
                  "velmar-agent/venv/bin", ".local/bin/velmar"]


def with_access(t):
    try:
        import grp
        grp.getgrnam("tavo")
        group = True
    except KeyError:
        group = False
    out = dict(t)
    for rel in ACCESS_TARGETS:
        if rel in out:
            kind, mode, detail = out[rel]
            out[rel] = (kind, 0o750 if group else 0o755, detail)
    env = os.path.join("data", ".env")
    if group and env in out and out[env][0] == stat.S_IFREG:
        out[env] = (out[env][0], 0o640, out[env][2])
    return out


class Daemon:
    current = None  # the one running now, killed however the script ends

    def __init__(self, build, work, files):
        self.work = work
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_VELMAR_")}
        env.update({
            "PATH": os.path.join(SIM, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
            "ZQ_SIM_STATE_DIR": os.path.join(work, "sim"),
            "ZQ_SIM_BOOTSTRAP_STATE_PATH": os.path.join(work, "bootstrap-state.json"),
            "TAVO_VELMAR_SYSTEMCTL_BIN": os.path.join(SIM, "bin", "systemctl"),
            "TAVO_VELMAR_INSTALL_COMMAND": "sh " + os.path.join(work, "install.sh"),
            "TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND": "true",
            "TAVO_VELMAR_CLI_BIN_PATH": os.path.join(work, "usr-local-bin", "velmar"),
            "TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH": os.path.join(work, "systemd", "gw.service"),
            "TAVO_VELMAR_GATEWAY_SERVICE_NAME": "gw-%d.service" % self.port,
            "ZQ_KILL_LOOP_DIR": work,
            "ZQ_KILL_LOOP_FILES": str(files),
            "NO_COLOR": "1",
        })
        setup = os.path.join(work, "setup")
        args = [os.path.join(build, "zq-local-api", "zq-local-api"), "--bind", "127.0.0.1:%d" % self.port,
                "--state-path", os.path.join(work, "bootstrap-state.json"),
                "--draft-path", os.path.join(setup, "staged-config.json"),
                "--secret-path", os.path.join(setup, "staged-secrets.json"),
                "--progress-path", os.path.join(setup, "install-progress.json")]
        self.log = open(os.path.join(work, "daemon.log"), "ab")
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=self.log)
        Daemon.current = self
        line = self.proc.stdout.readline().decode()
        if "zq-local-api listening" not in line:
            raise SystemExit("daemon did not start: " + line)

    def kill(self):
        Daemon.current = None
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.log.close()

    def install(self, n):
        draft = {"device_name": "pi-%d" % n, "timezone": "Europe/Berlin",
                 "gateways": [{"id": "hooks", "kind": "webhook", "enabled": True,
                               "settings": {"route_name": "alerts"}, "secrets": {"secret": "whsec-1"}}],
                 # Never reached: every install here ends before the provider's check, but
                 # the first, whose check then fails on a closed loopback port.
                 "llm_provider": {"kind": "open-ai-compatible",
                                  "settings": {"base_url": "http://127.0.0.1:9/v1", "model": "m1"}}}
        status, body = request(self.port, "PUT", "/api/v1/setup/draft", draft)
        if status != 200:
            raise SystemExit("draft save: %d %s" % (status, body))
        status, body = request(self.port, "POST", "/api/v1/install/start", {})
        if status not in (200, 202):
            raise SystemExit("install start: %d %s" % (status, body))

    def progress(self):
        return json.loads(request(self.port, "GET", "/api/v1/install/progress")[1])

    def wait_final(self, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            p = self.progress()
            if p["state"] in ("failed", "blocked", "completed"):
                return p
            time.sleep(0.02)
        raise SystemExit("no final progress")


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    work = tempfile.mkdtemp(prefix="zq-kill-loop-")
    try:
        run(build, work, kills, files)
    finally:
        if Daemon.current:
            Daemon.current.kill()
        subprocess.run([os.path.join(SIM, "bin", "systemctl"), "stop", "gw.service"],
                       env={**os.environ, "ZQ_SIM_STATE_DIR": os.path.join(work, "sim")},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def run(build, work, kills, files):
    with open(os.path.join(work, "install.sh"), "w") as f:
        f.write(INSTALL)
    runtime = os.path.join(work, "setup", "runtime", "velmar")
    parent = os.path.dirname(runtime)
    backups = os.path.join(work, "setup", "phase3", "recovery-backups")
    mode = os.path.join(work, "mode")

    def set_mode(m):
        with open(mode, "w") as f:
            f.write(m)

    set_mode("populate")
    d = Daemon(build, work, files)
    d.install(0)
    first = d.wait_final()
    count = sum(1 for _ in tree(runtime))
    print("runtime laid down: %d entries (%s %s)" % (count, first["state"], first["step"]))
    set_mode("fail")

    # One restore without a kill, to learn how long it takes.
    d.install(1)
    while not any(n.startswith(".velmar.restoring") for n in os.listdir(parent)):
        time.sleep(0.001)
    started = time.monotonic()
    while os.path.exists(os.path.join(parent, ".velmar.restoring")):
        time.sleep(0.001)
    synced = time.monotonic()
    while any(x != "velmar" for x in os.listdir(parent)):
        time.sleep(0.001)
    span = time.monotonic() - started
    done = d.wait_final()
    print("one restore: copy and sync %.0f ms, swap and removal of the old tree %.0f ms (then %s: %s)" %
          ((synced - started) * 1000, (span - (synced - started)) * 1000, done["state"], done["detail"][:60]))

    results = {"old": 0, "restored": 0, "restored, access reapplied": 0}
    leftovers_seen = {}
    n = 2
    killed = 0
    while killed < kills:
        marker = os.path.join(work, "install-failed")
        if os.path.exists(marker):
            os.unlink(marker)
        d.install(n)
        n += 1
        # Once the installer has failed (and the earlier steps have dealt with what the last
        # kill left), wait for the restore's copy, then freeze the daemon to take both
        # expected trees.
        deadline = time.monotonic() + 120
        while not os.path.exists(marker):
            if time.monotonic() > deadline:
                raise SystemExit("the installer did not run")
            time.sleep(0.0005)
        missed = False
        while not any(x.startswith(".velmar.restoring") for x in os.listdir(parent)):
            if time.monotonic() > deadline or d.progress()["state"] == "failed":
                missed = True  # the copy came and went between two looks
                break
        if missed:
            d.wait_final()
            continue
        d.proc.send_signal(signal.SIGSTOP)
        if not os.path.exists(os.path.join(parent, ".velmar.restoring")):
            d.proc.send_signal(signal.SIGCONT)  # already past the copy: try the next install
            d.wait_final()
            continue
        old = tree(runtime)
        newest = max(os.listdir(backups), key=lambda s: int(s.rsplit("-", 1)[1]))
        restored = tree(os.path.join(backups, newest))
        d.proc.send_signal(signal.SIGCONT)
        time.sleep(random.uniform(0, span * 1.2))
        d.kill()
        killed += 1
        now = tree(runtime)
        for x in os.listdir(parent):
            if x != "velmar":
                kind = x.split("-")[0]
                leftovers_seen[kind] = leftovers_seen.get(kind, 0) + 1
        if now == old:
            results["old"] += 1
        elif now == restored:
            results["restored"] += 1
        elif now == with_access(restored):
            results["restored, access reapplied"] += 1
        else:
            missing = len(set(old) - set(now)), len(set(restored) - set(now))
            raise SystemExit("kill %d: the runtime root is neither tree (entries %d; missing vs old %d, vs "
                             "restored %d)" % (killed, len(now), missing[0], missing[1]))
        d = Daemon(build, work, files)
    # The next install after the last kill still runs through to the installer's failure.
    d.install(n)
    last = d.wait_final()
    d.kill()
    torn = [x for x in os.listdir(parent) if x != "velmar"]
    print("kills: %d; runtime root right after each: %s; torn: 0" % (killed, results))
    print("leftovers found right after the kills: %s" % (leftovers_seen or "none"))
    print("install after the last kill: %s %s; leftovers now: %s" % (last["state"], last["step"], torn or "none"))
    if last["state"] != "failed" or "install failed on purpose" not in last["detail"] or torn:
        raise SystemExit("the install after the kills did not run cleanly")


if __name__ == "__main__":
    main()

"""The real server with --http in a temporary directory, on free loopback
ports, for the HTTP endpoint's tests. Every wait is bounded; every process
started here is ended when the test ends."""
import contextlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


_next_port = os.getpid() * 37

# With the Windows server under test, TARNWICK_RUNNER names the program that
# runs the .exe files (wine64), and the stop signal is Ctrl+C, which wine
# delivers for SIGINT.
RUNNER = [os.environ["TARNWICK_RUNNER"]] if os.environ.get("TARNWICK_RUNNER") else []
STOP = signal.SIGINT if RUNNER else signal.SIGTERM


def command(binary):
    return (RUNNER if binary.endswith(".exe") else []) + [binary]


def free_port(kind):
    """A free port below the kernel's ephemeral range, where no client socket
    of a test is bound, so no other test's tick packets reach the server."""
    global _next_port
    for _ in range(12000):
        port = 20000 + _next_port % 12000
        _next_port += 1
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0" if kind == socket.SOCK_DGRAM else "127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below 32000")


def map_file(width, height, cells, warps=()):
    out = struct.pack("<HH", width, height) + bytes(cells) + struct.pack("<H", len(warps))
    for kind, tx, ty, target, x, y in warps:
        out += struct.pack("<iHHIff", kind, tx, ty, target, x, y)
    return out


class Server:
    """tarnwick-server in a new directory; `http` is the endpoint's base URL.
    Map 0 is `size` (width, height) cells, all `cells` or flat."""

    def __init__(self, binary, client, http=True, cells=None, maps=1, args=(), size=(16, 16)):
        self.binary, self.client = binary, client
        self.dir = tempfile.mkdtemp(prefix="tarnwick-http-")
        self.port = free_port(socket.SOCK_DGRAM)
        self.http_port = free_port(socket.SOCK_STREAM)
        self.http = "http://127.0.0.1:%d" % self.http_port
        os.makedirs(os.path.join(self.dir, "map"))
        with open(os.path.join(self.dir, "server.dat"), "wb") as f:
            f.write(struct.pack("<HII", self.port, 1, maps))
        with open(os.path.join(self.dir, "map", "0.esm"), "wb") as f:
            f.write(map_file(size[0], size[1], cells if cells is not None else bytes(size[0] * size[1])))
        args = command(binary) + (["--http", "127.0.0.1:%d" % self.http_port] if http else []) + list(args)
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.PIPE, stdout=self.stdout,
                                     stderr=self.stderr)
        self.others = []
        self.wait_for(lambda: b"admin> " in self.output(), "the first prompt")
        if http:
            self.wait_for(self.http_up, "the HTTP endpoint")

    def output(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read()

    def errors(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read()

    def wait_for(self, check, what, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the server ended (%s) waiting for %s; stderr: %r" %
                                     (self.proc.returncode, what, self.errors()))
            with contextlib.suppress(OSError):
                if check():
                    return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def http_up(self):
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", self.http_port), timeout=1):
                return True
        return False

    def get(self, path, timeout=10):
        """(status, headers, body bytes)"""
        try:
            with urllib.request.urlopen(self.http + path, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path):
        status, headers, body = self.get(path)
        assert status == 200, (path, status, body)
        assert headers.get("Content-Type", "").startswith("application/json"), headers
        return json.loads(body.decode("utf-8"))

    def console(self, line):
        before = self.output().count(b"admin> ")
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        self.wait_for(lambda: self.output().count(b"admin> ") > before, "the prompt after " + line)

    def run_client(self, *args, check=True):
        """tarnwick-client ARGS against this server; arguments may be bytes."""
        cmd = command(self.client) + ["--port", str(self.port)] + list(args)
        r = subprocess.run(cmd, cwd=self.dir, capture_output=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError("%r failed: %r %r" % (args, r.stdout, r.stderr))
        return r

    def start_client(self, *args):
        cmd = command(self.client) + ["--port", str(self.port)] + list(args)
        p = subprocess.Popen(cmd, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.others.append(p)
        return p

    def send_raw(self, datagram):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(datagram, ("127.0.0.1", self.port))

    def close(self):
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        for p in self.others + [self.proc]:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(timeout=10)
        self.stdout.close()
        self.stderr.close()
        errors = self.errors()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A sanitizer build reports on standard error and serves on.
        for mark in (b"WARNING: ThreadSanitizer", b"ERROR: AddressSanitizer", b"runtime error:"):
            if mark in errors:
                raise AssertionError("the server's standard error: %s" % errors.decode("latin-1")[-4000:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(skipped_reason=None):
    """Runs the calling file's tests. A case that skips makes the whole run
    exit SKIP with a "skipped: CASE: REASON" line each, so that ctest and
    test.sh's table show it, instead of a pass. With TARNWICK_JUNIT set, every
    case's outcome also goes to that JUnit file (the Windows stage's table
    reads it). skipped_reason skips everything (a package is missing)."""
    import sys
    import unittest
    import xml.etree.ElementTree as ET
    if skipped_reason:
        print("skipped: " + skipped_reason)
        sys.exit(SKIP)
    program = unittest.main(module="__main__", exit=False)
    result = program.result
    junit = os.environ.get("TARNWICK_JUNIT")
    if junit:
        suite = ET.Element("testsuite", name=os.path.basename(sys.argv[0]))
        outcome = {}
        for case, _ in result.failures + result.errors:
            outcome[case.id()] = ("failure", "")
        for case, why in result.skipped:
            outcome[case.id()] = ("skipped", why)
        for case in unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"]):
            for test in case:
                node = ET.SubElement(suite, "testcase", name=test.id().split(".", 1)[-1], status="run")
                kind, why = outcome.get(test.id(), (None, ""))
                if kind == "failure":
                    node.set("status", "fail")
                    ET.SubElement(node, "failure")
                elif kind == "skipped":
                    ET.SubElement(node, "skipped", message=why)
        ET.ElementTree(suite).write(junit)
    for case, why in result.skipped:
        print("skipped: %s: %s" % (case.id().split(".", 1)[-1], why))
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP if result.skipped else 0)

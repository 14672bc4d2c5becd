"""/metrics and the status JSON of a server on a real PostgreSQL
(scripts/pg-instance.sh starts one in a temporary directory): the backend,
whether the database answers, the age of the oldest change not yet in it and
the leases held, as a login, a stopped database and its return move them.

Run by ctest with TARNWICK_SERVER, TARNWICK_CLIENT and TARNWICK_SOURCE_DIR
set; skipped when PostgreSQL or the Prometheus client library is missing, or
the server was built without the PostgreSQL store."""
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from metrics_test import samples  # noqa: E402

SERVER = os.environ.get("TARNWICK_SERVER", "")
CLIENT = os.environ.get("TARNWICK_CLIENT", "")
SOURCE = os.environ.get("TARNWICK_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(SOURCE, "scripts", "pg-instance.sh")


class Database:
    """A PostgreSQL of its own for the test, stopped and removed at the end."""

    def __enter__(self):
        self.base = tempfile.mkdtemp(prefix="tarnwick-pg-")
        os.chmod(self.base, 0o755)  # the cluster's user (as root: another) must reach it
        self.dir = os.path.join(self.base, "pg")
        r = subprocess.run(["sh", SCRIPT, "start", self.dir], capture_output=True, timeout=120)
        if r.returncode != 0:
            shutil.rmtree(self.base, ignore_errors=True)
            raise AssertionError("pg-instance.sh start failed: %r" % r.stderr)
        self.uri = r.stdout.decode().splitlines()[0]
        return self

    def signal(self, sig):
        r = subprocess.run(["sh", SCRIPT, "pids", self.dir], capture_output=True, timeout=30)
        for pid in r.stdout.split():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), sig)

    def __exit__(self, *exc):
        self.signal(signal.SIGCONT)
        subprocess.run(["sh", SCRIPT, "stop", self.dir], capture_output=True, timeout=120)
        shutil.rmtree(self.base, ignore_errors=True)


def figures(srv):
    """(the store's samples of /metrics by name, the status JSON's store)"""
    status, _, body = srv.get("/metrics")
    assert status == 200, status
    m = {name: v for (name, labels), v in samples(body.decode("utf-8")).items()
         if name.startswith("tarnwick_store_") and name != "tarnwick_store_backend"}
    for (name, labels), v in samples(body.decode("utf-8")).items():
        if name == "tarnwick_store_backend":
            m["backend"] = dict(labels)["backend"]
    return m, srv.json("/api/status")["store"]


def eventually(check, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


class StoreFigures(unittest.TestCase):
    def test_backend_reachability_unwritten_age_and_leases(self):
        with Database() as db, harness.Server(SERVER, CLIENT, args=["--store", db.uri]) as srv:
            m, j = figures(srv)
            self.assertEqual(m["backend"], "postgresql")
            self.assertEqual(j["backend"], "postgresql")
            self.assertEqual((m["tarnwick_store_database_reachable"], j["reachable"]), (1, True))
            self.assertEqual((m["tarnwick_store_leases"], j["leases"]), (0, 0))
            self.assertEqual((m["tarnwick_store_oldest_unwritten_seconds"], j["oldestUnwrittenMs"]), (0, 0))

            srv.run_client("register", "alice", "secret")
            srv.start_client("watch", "alice", "secret", "--seconds", "60")
            self.assertTrue(eventually(lambda: figures(srv)[1]["leases"] == 1), figures(srv))
            m, j = figures(srv)
            self.assertEqual(m["tarnwick_store_leases"], 1)

            # The database stops: a change waits, its age grows, and both
            # say the database does not answer.
            db.signal(signal.SIGSTOP)
            srv.console("setExp alice 5")
            self.assertTrue(eventually(lambda: not figures(srv)[1]["reachable"]), figures(srv))
            self.assertTrue(eventually(lambda: figures(srv)[1]["oldestUnwrittenMs"] >= 2500), figures(srv))
            m, j = figures(srv)
            self.assertEqual(m["tarnwick_store_database_reachable"], 0)
            self.assertGreaterEqual(m["tarnwick_store_oldest_unwritten_seconds"], 2.5)
            self.assertGreaterEqual(m["tarnwick_store_unwritten_changes"], 1)
            self.assertEqual(j["leases"], 1)  # still good: well within the lease

            db.signal(signal.SIGCONT)
            self.assertTrue(eventually(lambda: figures(srv)[1]["reachable"]
                                       and figures(srv)[1]["oldestUnwrittenMs"] == 0), figures(srv))
            m, j = figures(srv)
            self.assertEqual((m["tarnwick_store_database_reachable"], m["tarnwick_store_unwritten_changes"]), (1, 0))
            self.assertEqual(m["tarnwick_store_oldest_unwritten_seconds"], 0)
            self.assertEqual(j["unwritten"], 0)
            self.assertGreaterEqual(m["tarnwick_store_changes_written_total"], 1)


def skipped():
    if not glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"):
        return "PostgreSQL is not installed (scripts/setup.sh --test installs it)"
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        return "python3-prometheus-client is not installed (scripts/setup.sh --test installs it)"
    if harness.RUNNER:
        return "the Windows build has no PostgreSQL store"
    return None


if __name__ == "__main__":
    harness.main(skipped())

"""The HTTP endpoint of the real server: /metrics parsed by the Prometheus
client library's own text parser and checked against what the test did; the
JSON for any bytes in a name; the limits on requests and slow clients; and no
TCP socket at all without --http.

Run by ctest with TARNWICK_SERVER and TARNWICK_CLIENT set."""
import json
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SERVER = os.environ.get("TARNWICK_SERVER", "")
CLIENT = os.environ.get("TARNWICK_CLIENT", "")


def samples(text):
    """{(name, frozenset(labels)): value} from the exposition."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(table, name, **labels):
    return table[(name, frozenset(labels.items()))]


class Metrics(unittest.TestCase):
    def test_counts_what_was_done(self):
        with harness.Server(SERVER, CLIENT) as srv:
            srv.run_client("register", "alice", "secret")
            srv.run_client("register", "alice", "other", check=False)  # name taken
            srv.run_client("register", "al", "secret", check=False)  # name too short
            srv.run_client("login", "alice", "wrong", check=False)
            srv.run_client("login", "alice", "secret")
            srv.run_client("login", "nobody", "secret", check=False)
            srv.send_raw(b"\x01" * 10)  # shorter than a header
            srv.send_raw(b"\x01" * 300)  # longer than any datagram
            srv.send_raw(struct.pack("<5I", 0, 0, 0xFFFFFFFF, 99, 0))  # no such type
            srv.console("save")
            srv.console("announce hello")

            status, headers, body = srv.get("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            m = samples(body.decode("utf-8"))

            def reply(kind, code, name):
                return value(m, "tarnwick_%s_total" % kind, code=str(code), reply=name)

            self.assertEqual(reply("registrations", 252, "registered"), 1)
            self.assertEqual(reply("registrations", 254, "name_taken"), 1)
            self.assertEqual(reply("registrations", 255, "name_short"), 1)
            self.assertEqual(reply("logins", 247, "ok"), 1)
            self.assertEqual(reply("logins", 249, "wrong_password"), 1)
            self.assertEqual(reply("logins", 250, "no_such_user"), 1)
            for reason, count in (("too_short", 1), ("too_long", 1), ("unknown_type", 1), ("bad_length", 0)):
                self.assertEqual(value(m, "tarnwick_datagrams_dropped_total", reason=reason), count, reason)
            # 6 requests of the client (each answered once) and the 3 bad ones
            self.assertGreaterEqual(value(m, "tarnwick_datagrams_received_total"), 9)
            self.assertGreaterEqual(value(m, "tarnwick_datagrams_sent_total"), 6)
            self.assertEqual(value(m, "tarnwick_send_failures_total"), 0)
            self.assertEqual(value(m, "tarnwick_saves_total", result="ok"), 1)
            self.assertEqual(value(m, "tarnwick_saves_total", result="failed"), 0)
            self.assertGreater(value(m, "tarnwick_last_save_timestamp_seconds"), time.time() - 60)
            self.assertEqual(value(m, "tarnwick_unsaved_changes"), 0)
            self.assertEqual(value(m, "tarnwick_accounts"), 1)
            self.assertEqual(value(m, "tarnwick_users_online"), 1)
            self.assertEqual(value(m, "tarnwick_frequencies"), 1)
            passes = value(m, "tarnwick_tick_passes_total")
            self.assertGreater(passes, 0)
            self.assertEqual(value(m, "tarnwick_tick_pass_duration_seconds_count"), passes)
            self.assertEqual(value(m, "tarnwick_tick_pass_duration_seconds_bucket", le="+Inf"), passes)
            self.assertGreater(value(m, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreater(value(m, "process_cpu_seconds_total"), 0)

            s = srv.json("/api/status")
            self.assertEqual((s["accounts"], s["online"], s["port"]), (1, 1, srv.port))
            self.assertEqual([line["text"] for line in s["lines"] if line["announce"]], ["hello"])
            # The console's save is on standard output only as it always was.
            self.assertNotIn(b"Http", srv.output())

            # A stop signal still ends the server with its save while the
            # HTTP threads run.
            srv.run_client("register", "bob", "secret")
            srv.proc.send_signal(harness.STOP)
            self.assertEqual(srv.proc.wait(timeout=20), 0)
            with open(os.path.join(srv.dir, "server.db"), "rb") as f:
                self.assertEqual(len(f.read()), 2 * 81)

    def test_any_bytes_of_a_name_are_valid_json(self):
        name = b"\xff\x01<q\"\\\xc3("  # invalid UTF-8, a control byte, markup, quote, backslash
        with harness.Server(SERVER, CLIENT) as srv:
            srv.run_client(b"register", name, b"secret")
            srv.run_client(b"login", name, b"secret")
            status, _, body = srv.get("/api/map/0/players")
            self.assertEqual(status, 200)
            for b in (b"<", b">", b"&", b"\x01"):
                self.assertNotIn(b, body)  # escaped, so the text is safe inside HTML too
            players = json.loads(body.decode("utf-8"))["frequencies"][0]["players"]
            self.assertEqual(players[0]["name"], name.decode("latin-1"))
            live = srv.json("/api/map/0/frequency/0")
            self.assertEqual((live["players"][0]["x"], live["players"][0]["y"]), (3, 3))
            m = srv.json("/api/map/0")
            self.assertEqual((m["width"], m["height"], len(m["elevation"])), (16, 16, 344))
            for path in ("/api/map/1", "/api/map/0/frequency/5", "/api/map/99999999999", "/nothing"):
                self.assertEqual(srv.get(path)[0], 404, path)

    def test_limits_on_requests_and_slow_clients(self):
        with harness.Server(SERVER, CLIENT) as srv:
            # A header far beyond the library's limit is refused, not read on.
            with socket.create_connection(("127.0.0.1", srv.http_port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
                reply = s.recv(100)
                self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply)
            # A client that stops in the middle of its request is dropped
            # after the read time-out.
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", srv.http_port), timeout=20) as s:
                s.sendall(b"GET / HTTP/1.1\r\n")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
                self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertLess(time.monotonic() - start, 15)
            # Nothing but reading: a POST has no handler.
            import urllib.request
            req = urllib.request.Request(srv.http + "/api/status", data=b"x", method="POST")
            with self.assertRaises(urllib.error.HTTPError):
                urllib.request.urlopen(req, timeout=10)
            self.assertEqual(srv.get("/api/status")[0], 200)

    def test_nothing_listens_on_tcp_without_the_flag(self):
        with harness.Server(SERVER, CLIENT, http=False) as srv:
            inodes = set()
            fd_dir = "/proc/%d/fd" % srv.proc.pid
            for fd in os.listdir(fd_dir):
                target = os.readlink(os.path.join(fd_dir, fd))
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                with open(table) as f:
                    for line in f.readlines()[1:]:
                        self.assertNotIn(line.split()[9], inodes, table)


if __name__ == "__main__":
    if not SERVER or not CLIENT:
        sys.exit("TARNWICK_SERVER and TARNWICK_CLIENT name the binaries")
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        print("skipped: python3-prometheus-client is not installed (scripts/setup.sh installs it)")
        sys.exit(harness.SKIP)
    unittest.main()

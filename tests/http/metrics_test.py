"""The HTTP endpoint of the real server: /metrics parsed by the Prometheus
client library's own text parser and checked against what the test did; the
JSON for any bytes in a name; the limits on requests and slow clients; and no
TCP socket at all without --http.

Run by ctest with TARNWICK_SERVER and TARNWICK_CLIENT set."""
import contextlib
import json
import os
import select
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


def accepted_and_backlog(srv):
    """(connections the server has accepted on its HTTP port, connections
    waiting in the kernel's queue of its listening socket)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % srv.proc.pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    accepted = backlog = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[1].split(":")[1], 16) != srv.http_port:
                continue
            if cols[3] == "0A":  # listening: rx_queue counts the connections not yet accepted
                backlog = int(cols[4].split(":")[1], 16)
            elif cols[3] == "01" and cols[9] in inodes:
                accepted += 1
    return accepted, backlog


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
            # The journal, emptied by the save: its 32-byte header at least.
            self.assertGreaterEqual(value(m, "tarnwick_journal_bytes"), 32)
            self.assertGreaterEqual(value(m, "tarnwick_journal_written_bytes_total"), value(m, "tarnwick_journal_bytes"))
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

    def test_refusals_say_what_and_match_their_place(self):
        """404 for what is not there, 405 (with Allow) for anything but reading;
        JSON bodies under /api as its other answers, text elsewhere."""
        cases = (
            ("GET", "/nothing", 404, "text/plain", b"not found\n"),
            ("GET", "/api/nothing", 404, "application/json", b'{"error":"not found"}'),
            ("GET", "/api/map/7", 404, "application/json", b'{"error":"not found"}'),
            ("POST", "/", 405, "text/plain", b"method not allowed\n"),
            ("POST", "/api/status", 405, "application/json", b'{"error":"method not allowed"}'),
            ("PUT", "/metrics", 405, "text/plain", b"method not allowed\n"),
            ("DELETE", "/api/map/0", 405, "application/json", b'{"error":"method not allowed"}'),
        )
        with harness.Server(SERVER, CLIENT) as srv:
            for method, path, status, kind, body in cases:
                with socket.create_connection(("127.0.0.1", srv.http_port), timeout=10) as s:
                    s.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                              % (method.encode(), path.encode()))
                    answer = b""
                    while chunk := s.recv(4096):
                        answer += chunk
                head, _, got = answer.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                headers = {k.lower(): v for k, _, v in (l.partition(": ") for l in lines[1:])}
                self.assertEqual(lines[0].split(" ")[1], str(status), (method, path, answer))
                self.assertTrue(headers.get("content-type", "").startswith(kind), (method, path, headers))
                self.assertEqual(got, body, (method, path))
                if status == 405:
                    self.assertEqual(headers.get("allow"), "GET, HEAD", (method, path))

    def test_limits_on_requests_and_slow_clients(self):
        with harness.Server(SERVER, CLIENT) as srv:
            # A header far beyond the library's limit is refused, not read on.
            with socket.create_connection(("127.0.0.1", srv.http_port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
                reply = s.recv(100)
                self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply)
            # A client that stops in the middle of its headers is refused
            # once they are 5 s late, and its connection closed.
            start = time.monotonic()  # the server's 5 s begin after this
            with socket.create_connection(("127.0.0.1", srv.http_port), timeout=60) as s:
                s.sendall(b"GET / HTTP/1.1\r\n")
                answer = s.recv(4096)
                refused = time.monotonic() - start
                self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
                with contextlib.suppress(ConnectionResetError):
                    while chunk := s.recv(4096):
                        answer += chunk
            closed = time.monotonic() - start
            # Never before its 5 s, and long before the socket's 60 s that a
            # request without a deadline would reach.
            self.assertTrue(4.99 <= refused < 30, "refused after %.2f s, not 5 s" % refused)
            self.assertIn(b"\r\nconnection: close\r\n", answer.lower())
            # Closed with the refusal, not at a later deadline (5 s more).
            self.assertLess(closed - refused, 4.0, "closed with the refusal")
            # Nothing but reading: a POST has no handler.
            import urllib.request
            req = urllib.request.Request(srv.http + "/api/status", data=b"x", method="POST")
            with self.assertRaises(urllib.error.HTTPError):
                urllib.request.urlopen(req, timeout=10)
            self.assertEqual(srv.get("/api/status")[0], 200)

    def test_workers_are_bounded(self):
        """README's figures: 8 workers, 2 for one address, a body due 5 s
        after its headers and read before a worker takes the request."""
        def connect(source, small=False):
            s = socket.socket()
            if small:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(20)
            s.bind((source, 0))
            s.connect(("127.0.0.1", srv.http_port))
            return s

        def status_of(s):
            answer = b""
            while b"\r\n" not in answer and (chunk := s.recv(4096)):
                answer += chunk
            return answer.split(b" ")[1] if answer.startswith(b"HTTP/1.1 ") else answer

        def full(s):
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return status_of(s)

        # Map 0 of 4 Mi cells: its answer is far more than the sockets' buffers.
        with harness.Server(SERVER, CLIENT, size=(2048, 2048)) as srv:
            self.assertEqual(srv.get("/api/map/0", timeout=60)[0], 200)  # built once, then cached
            # Eight requests whose bodies never come hold no worker; each is
            # answered 408 once its body is 5 s late.
            first = time.monotonic()  # the bodies' 5 s begin after this
            stalled = [connect("127.0.2.%d" % (i + 1)) for i in range(8)]
            for s in stalled:
                s.sendall(b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
            with connect("127.0.3.1") as s:
                self.assertEqual(full(s), b"200")
                # A free worker answered while all eight bodies are still
                # awaited: none of them held it.
                self.assertEqual(select.select(stalled, [], [], 0)[0], [], "a free worker answers at once")
            self.assertEqual(status_of(stalled[0]), b"408")
            waited = time.monotonic() - first
            self.assertTrue(4.99 <= waited < 30, "408 %.2f s after the headers" % waited)
            for s in stalled:
                s.close()
            # Four addresses, two connections each, answers never read: all
            # 8 workers held (each answer fills its socket at once, however
            # busy the machine); a ninth request waits until they let go.
            held = []
            for i in range(8):
                s = connect("127.0.4.%d" % (i // 2 + 1), small=True)
                s.sendall(b"GET /api/map/0 HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            # A worker may not have taken its request yet: asked again until
            # a request waits.
            deadline = time.monotonic() + 15
            while True:
                s = connect("127.0.3.2")
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                s.settimeout(1.0)
                try:
                    s.recv(100)
                except socket.timeout:
                    break  # every worker is busy
                s.close()
                self.assertLess(time.monotonic(), deadline, "the eight never held every worker")
            with s:
                for h in held:
                    h.close()
                s.settimeout(10)
                self.assertEqual(status_of(s), b"200")

    def test_an_idle_server_passes_once_a_second(self):
        """README's figure: with nobody online, a pass of the world tick once a
        second. However slow the machine, never more; the rate of a window of
        3 s is looked at, after the first idle pass was seen to come."""
        with harness.Server(SERVER, CLIENT) as srv:
            def passes():
                return value(samples(srv.get("/metrics")[2].decode("utf-8")), "tarnwick_tick_passes_total")
            first = passes()
            srv.wait_for(lambda: passes() > first, "an idle pass")
            start = time.monotonic()
            before = passes()
            time.sleep(3)
            after = passes()
            seconds = time.monotonic() - start
            self.assertLessEqual(after - before, int(seconds / 1.0) + 1,
                                 "%d passes in %.2f s with nobody online" % (after - before, seconds))

    def test_bodies_are_limited(self):
        """README's figure: bodies of 1 KiB."""
        with harness.Server(SERVER, CLIENT) as srv:
            for size, refused in ((1024, False), (1025, True)):
                with socket.create_connection(("127.0.0.1", srv.http_port), timeout=10) as s:
                    s.sendall(b"POST /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              b"Content-Length: %d\r\n\r\n" % size + b"x" * size)
                    self.assertEqual(s.recv(4096).startswith(b"HTTP/1.1 413 "), refused, size)

    @unittest.skipIf(os.environ.get("TARNWICK_RUNNER"),
                     "under wine the server's sockets are not the process's own in /proc")
    def test_connections_open_at_once_are_bounded(self):
        """README's figure: 512 connections open at once, the rest in the
        kernel's backlog."""
        def connect(source):
            s = socket.socket()
            s.settimeout(20)
            s.bind((source, 0))
            s.connect(("127.0.0.1", srv.http_port))
            return s

        with harness.Server(SERVER, CLIENT) as srv:
            # 512 open (8 from each of 64 addresses); three more wait in the
            # kernel's backlog until one of the 512 goes. They connect 32 at a
            # time, each lot once the server has taken the one before, so that
            # a busy machine never overflows the backlog (its retries would
            # outlast the 5 s the first ones may stay silent).
            def settle(ok, what):
                deadline = time.monotonic() + 4
                while not ok(now := accepted_and_backlog(srv)) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(ok(now), "%s: (open, in the backlog) %s" % (what, now))
            conns = []
            for i in range(512):
                conns.append(connect("127.0.4.%d" % (i // 8 + 1)))
                if len(conns) % 32 == 0:
                    settle(lambda now: now[0] >= len(conns), "%d taken" % len(conns))
            conns += [connect("127.0.5.%d" % (i + 1)) for i in range(3)]
            settle(lambda now: now == (512, 3), "512 open and 3 in the backlog")
            conns.pop(0).close()  # one goes, one comes in from the backlog
            settle(lambda now: now == (512, 2), "512 open and 2 in the backlog")
            for c in conns:
                c.close()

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
        missing = None
    except ImportError:
        missing = "python3-prometheus-client is not installed (scripts/setup.sh installs it)"
    harness.main(missing)

"""The HTTP endpoint of the real server against clients that do not play
along: a port already taken, clients that trickle their headers, headers
without end, lists of ranges, more connections than an address may have, and
status snapshots with many maps.

Run by ctest with TARNWICK_SERVER and TARNWICK_CLIENT set."""
import contextlib
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SERVER = os.environ.get("TARNWICK_SERVER", "")
CLIENT = os.environ.get("TARNWICK_CLIENT", "")


def raw(port, request, source="127.0.0.1", timeout=30):
    """Sends `request` and returns all that comes back until the server closes."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def answered(sockets):
    """How many of `sockets` the server has written to or closed: each is
    readable then (a refusal, or the end of the stream)."""
    return len(select.select(sockets, [], [], 0)[0])


class Hostile(unittest.TestCase):
    def test_a_port_taken_ends_the_start_at_once(self):
        d = tempfile.mkdtemp(prefix="tarnwick-http-")
        try:
            os.makedirs(os.path.join(d, "map"))
            udp = harness.free_port(socket.SOCK_DGRAM)
            with open(os.path.join(d, "server.dat"), "wb") as f:
                f.write(struct.pack("<HII", udp, 1, 1))
            with socket.socket() as holder:
                holder.bind(("127.0.0.1", 0))
                holder.listen()
                port = holder.getsockname()[1]
                start = time.monotonic()
                r = subprocess.run(harness.command(SERVER) + ["--http", "127.0.0.1:%d" % port], cwd=d,
                                   stdin=subprocess.PIPE,
                                   capture_output=True, timeout=60)
            # At once, not after a prompt or tries: a server that waited for
            # the port would still be waiting when the run's time is up.
            self.assertLess(time.monotonic() - start, 30)
            self.assertEqual(r.returncode, 1, r)
            # Windows words the reason its own way (wine has no texts).
            reason = b"" if harness.RUNNER else b"Address already in use\n"
            self.assertIn(b"Http:Error - Could not listen on 127.0.0.1:%d: " % port + reason, r.stderr)
            self.assertNotIn(b"saved", r.stdout + r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "server.db")))
            # The UDP port was never taken: a second start may have it.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", udp))
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_clients_that_trickle_do_not_shut_out_the_status(self):
        with harness.Server(SERVER, CLIENT) as srv:
            slow = []
            for i in range(16):
                s = socket.socket()
                s.bind(("127.0.1.%d" % (i + 1), 0))
                s.connect(("127.0.0.1", srv.http_port))
                s.sendall(b"GET /api/status HTTP/1.1\r\n")
                slow.append(s)
            start = time.monotonic()
            for k in range(6):  # a header byte a second from each, for six seconds
                for s in slow:
                    try:
                        s.sendall(b"X")
                    except OSError:
                        pass
                status, _, _ = srv.get("/api/status", timeout=30)
                self.assertEqual(status, 200)
                # In the first rounds, seconds before their headers are due,
                # the status is answered while the 16 are still connected and
                # unanswered: it waited for none of them.
                if k < 3:
                    self.assertEqual(answered(slow), 0, "round %d was answered only once the slow ones were cut off" % k)
                time.sleep(max(0, start + k + 1 - time.monotonic()))
            # Each was cut off once its headers were five seconds late.
            for s in slow:
                s.settimeout(30)
                try:
                    self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 408"))
                except ConnectionResetError:
                    pass
                s.close()
            self.assertIn(b'tarnwick_http_refused_total{reason="too_slow"} 16', srv.get("/metrics")[2])

    def test_an_idle_keep_alive_is_closed_after_5_s(self):
        """README's figure: a kept-alive connection's next headers are due
        within 5 s; an idle one is closed then, without an answer (there is
        no request to answer: a 408 could meet a request the client sends
        at that moment and pass for its answer)."""
        with harness.Server(SERVER, CLIENT) as srv:
            with socket.create_connection(("127.0.0.1", srv.http_port), timeout=60) as s:
                sent = time.monotonic()  # the server's 5 s begin after this
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += s.recv(65536)
                head, _, body = answer.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
                while len(body) < length:
                    body += s.recv(65536)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertNotIn(b"connection: close", head.lower())
                rest = b""
                with contextlib.suppress(ConnectionResetError):
                    while chunk := s.recv(4096):
                        rest += chunk
                closed = time.monotonic() - sent
            self.assertEqual(rest, b"", "an idle keep-alive is closed without a word")
            # Never before its 5 s; well within the bound a connection
            # without a deadline would pass (the socket's 60 s).
            self.assertTrue(4.99 <= closed < 30, "closed %.2f s after the request, not 5 s" % closed)

    def test_an_answer_never_read_holds_its_worker_30_s_at_most(self):
        """README's figure: an answer is sent within 30 s. Eight clients ask
        for a map of 4 Mi cells (far more than the sockets' buffers) and never
        read: the 8 workers are held until the answers' time is up, and then
        a ninth request is answered."""
        size = (2048, 2048)
        with harness.Server(SERVER, CLIENT, size=size) as srv:
            self.assertEqual(srv.get("/api/map/0", timeout=60)[0], 200)  # built once, then cached
            stalled = []
            start = time.monotonic()
            for i in range(8):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind(("127.0.4.%d" % (i + 1), 0))
                s.connect(("127.0.0.1", srv.http_port))
                s.sendall(b"GET /api/map/0 HTTP/1.1\r\nHost: x\r\n\r\n")
                stalled.append(s)
            try:
                answer = raw(srv.http_port, b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                             source="127.0.4.100", timeout=60)
                waited = time.monotonic() - start
            finally:
                for s in stalled:
                    s.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
            # The 30 s of each answer began after `start`; an answer allowed
            # more (minutes) keeps the ninth waiting past raw()'s 60 s.
            self.assertGreaterEqual(waited, 29.99, "a worker was free before the answers' 30 s were up")

    def test_headers_ranges_and_connections_are_bounded(self):
        with harness.Server(SERVER, CLIENT) as srv:
            port = srv.http_port
            cases = [
                ("9 KiB of short headers", b"X-n: a\r\n" * 1200),
                ("101 lines", b"X: a\r\n" * 101),
                ("one endless line", b"X-Big: " + b"a" * 20000),
            ]
            for what, headers in cases:
                answer = raw(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), (what, answer[:80]))
            answer = raw(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-n: a\r\n" * 90 + b"\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])

            # A list of ranges gets the whole body once.
            whole = srv.get("/app.js")[2]
            ranges = b"bytes=" + b",".join(b"0-" for _ in range(1000))
            answer = raw(port, b"GET /app.js HTTP/1.1\r\nHost: x\r\nRange: " + ranges +
                         b"\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
            self.assertLess(len(answer), len(whole) + 1000)

            # One address has eight connections at most; others are not held up.
            held = []
            for _ in range(8):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            ninth = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                self.assertEqual(ninth.recv(10), b"")
            except ConnectionResetError:
                pass
            ninth.close()
            self.assertTrue(raw(port, b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                source="127.0.0.2").startswith(b"HTTP/1.1 200 "))
            for s in held:
                s.close()
            self.assertIn(b'tarnwick_http_refused_total{reason="address_full"} 1',
                          raw(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              source="127.0.0.3"))

    def test_one_address_holds_two_workers_and_no_worker_waits_for_a_body(self):
        def held(source, request, count=8):
            """`count` connections from `source` that send `request` and never read."""
            out = []
            for _ in range(count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.bind((source, 0))
                s.connect(("127.0.0.1", srv.http_port))
                s.settimeout(0.5)
                try:
                    s.sendall(request)
                except OSError:  # the server reads no further than it needs
                    pass
                out.append(s)
            return out

        cases = [
            ("999 answers pipelined and never read", "127.0.0.5", b"GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n" * 999),
            ("a body announced and never sent", "127.0.0.6",
             b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"),
        ]
        with harness.Server(SERVER, CLIENT) as srv:
            for what, source, request in cases:
                hostile = held(source, request)
                time.sleep(0.3)  # they have what workers they can get
                for k in range(3):
                    began = time.monotonic()
                    status, _, _ = srv.get("/api/status", timeout=60)
                    self.assertEqual(status, 200, what)
                    if b"POST" in request:
                        # Answered while every body is still awaited (each
                        # is refused 5 s after its headers): it waited for
                        # none of them.
                        self.assertEqual(answered(hostile), 0, "%s, round %d" % (what, k))
                    else:
                        # Answers never read hold their workers 30 s.
                        self.assertLess(time.monotonic() - began, 15.0, "%s, round %d" % (what, k))
                if b"POST" in request:  # cut off by the reading thread once its body is late
                    hostile[0].settimeout(30)
                    self.assertTrue(hostile[0].recv(100).startswith(b"HTTP/1.1 408"), what)
                for s in hostile:
                    s.close()
            # What the reading thread refuses before any worker sees it.
            head = b"POST /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            refusals = [
                (b"Content-Length: 5000\r\n\r\n", b"HTTP/1.1 413 "),
                (b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"HTTP/1.1 411 "),
                (b"Content-Length: 1x\r\n\r\n", b"HTTP/1.1 400 "),
                (b"Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", b"HTTP/1.1 400 "),
            ]
            for headers, expected in refusals:
                # At once: a server that waited for the body would answer
                # 408 when its 5 s were up, not this.
                began = time.monotonic()
                answer = raw(srv.http_port, head + headers)
                self.assertTrue(answer.startswith(expected), (headers, answer[:80]))
                self.assertLess(time.monotonic() - began, 4.0, headers)
            # A whole body is read and the request answered as before.
            answer = raw(srv.http_port, b"GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                         b"Connection: close\r\n\r\n{}")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
            # A body the route does not read is no part of the next request.
            answer = raw(srv.http_port, b"GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                         b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(answer.count(b"HTTP/1.1 200 "), 2, answer[:200])

    @unittest.skipIf(harness.RUNNER or not hasattr(__import__("resource"), "prlimit"), "a POSIX descriptor limit")
    def test_accepting_without_descriptors_backs_off(self):
        import resource
        with harness.Server(SERVER, CLIENT) as srv:
            resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (64, 64))

            def cpu():
                with open("/proc/%d/stat" % srv.proc.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

            clients = []
            for i in range(80):  # more than the descriptors left; the rest wait in the backlog
                s = socket.socket()
                s.bind(("127.0.4.%d" % (i // 8 + 1), 0))
                s.connect(("127.0.0.1", srv.http_port))
                clients.append(s)
            srv.wait_for(lambda: b"Http:Warning - Could not accept a connection: Too many open files" in srv.errors(),
                         "the accept that found no descriptor")
            before = cpu()
            time.sleep(2)  # the idle connections hold their descriptors for 5 s
            # A server that tried again at once would spend most of a core.
            self.assertLess(cpu() - before, 0.5, "seconds of CPU in 2 s while no descriptor is left")
            for s in clients:
                s.close()
            status, _, _ = srv.get("/api/status", timeout=60)
            self.assertEqual(status, 200)
            self.assertEqual(srv.errors().count(b"Could not accept"), 1, "once a minute at most")

    def test_the_status_lists_maps_with_players_and_pages_the_rest(self):
        with harness.Server(SERVER, CLIENT, maps=5000) as srv:
            srv.run_client("register", "alice", "secret")
            srv.run_client("login", "alice", "secret")
            s = srv.json("/api/status")
            self.assertEqual(s["mapTotal"], 5000)
            self.assertEqual([(m["map"], m["users"]) for m in s["maps"]], [(0, 1)])
            page = srv.json("/api/maps?from=4990&count=50")
            self.assertEqual((page["mapTotal"], page["from"]), (5000, 4990))
            self.assertEqual([m["map"] for m in page["maps"]], list(range(4990, 5000)))
            self.assertEqual(len(srv.json("/api/maps?count=99999")["maps"]), 1000)
            self.assertEqual(srv.json("/api/maps")["maps"][0]["users"], 1)
            self.assertEqual(srv.get("/api/maps?from=x")[0], 404)


if __name__ == "__main__":
    if not SERVER or not CLIENT:
        sys.exit("TARNWICK_SERVER and TARNWICK_CLIENT name the binaries")
    harness.main()

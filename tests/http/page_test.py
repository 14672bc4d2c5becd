"""The status page in headless Chromium against the real server with a few
bots: player names reach the page as text (a name that looks like markup is
shown, not parsed), and the live view of a frequency draws the players in
their colour where they stand.

Run by ctest with TARNWICK_SERVER and TARNWICK_CLIENT set; skipped when
Chromium is not installed."""
import html
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SERVER = os.environ.get("TARNWICK_SERVER", "")
CLIENT = os.environ.get("TARNWICK_CLIENT", "")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
PLAYER = (224, 32, 192)  # the page's colour of a player
MARKUP_NAME = "<b>x</b>"
WINDOW = 800


def chromium(*args):
    """Runs headless Chromium in a new empty profile; returns its stdout."""
    profile = tempfile.mkdtemp(prefix="tarnwick-chromium-")
    try:
        cmd = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--hide-scrollbars", "--user-data-dir=" + profile, "--window-size=%d,%d" % (WINDOW, WINDOW),
               "--virtual-time-budget=3000"]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        r = subprocess.run(cmd + list(args), capture_output=True, timeout=90)
        if r.returncode != 0:
            raise AssertionError("chromium failed: %r" % r.stderr[-2000:])
        return r.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    step = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class Page(unittest.TestCase):
    def test_page_shows_names_as_text_and_draws_players(self):
        with harness.Server(SERVER, CLIENT) as srv:
            srv.run_client("register", MARKUP_NAME, "secret")
            srv.start_client("watch", MARKUP_NAME, "secret", "--seconds", "40")
            srv.start_client("bots", "3", "--seconds", "40", "--world", srv.dir)
            srv.wait_for(lambda: srv.json("/api/status")["online"] >= 4, "four players online")

            where = None
            for f in srv.json("/api/map/0/players")["frequencies"]:
                if any(p["name"] == MARKUP_NAME for p in f["players"]):
                    where = f["frequency"]
            self.assertIsNotNone(where)
            live = srv.json("/api/map/0/frequency/%d" % where)
            me = next(p for p in live["players"] if p["name"] == MARKUP_NAME)

            dom = chromium("--dump-dom", "%s/#watch=0.%d" % (srv.http, where)).decode("utf-8")
            self.assertIn('<td class="name">&lt;b&gt;x&lt;/b&gt;</td>', dom)
            self.assertNotIn(MARKUP_NAME, dom)  # never parsed into an element
            self.assertIn('<td class="name">bot0000</td>', dom)
            self.assertIn("Watching map 0, frequency %d" % where, dom)

            shot = os.path.join(srv.dir, "watch.png")
            chromium("--screenshot=" + shot, "%s/#watch=0.%d&solo" % (srv.http, where))
            # The game goes on while the page loads and draws (the seconds a
            # loaded machine takes): the player is drawn where it stood
            # before the shot or where it stands after it.
            after = next(p for p in srv.json("/api/map/0/frequency/%d" % where)["players"]
                         if p["name"] == MARKUP_NAME)
            width, height, rows = png_pixels(shot)
            scale = 32  # a 16 x 16 map in an 800 pixel window: the largest scale

            def drawn_at(p):
                x, y = int(p["x"] * scale), int(p["y"] * scale)
                near = [rows[j][i] for j in range(y - 2, y + 3) for i in range(x - 2, x + 3)]
                return all(max(abs(c[k] - PLAYER[k]) for k in range(3)) <= 8 for c in near), (x, y, near)

            self.assertTrue(drawn_at(me)[0] or drawn_at(after)[0],
                            "no player at %r or %r" % (drawn_at(me)[1], drawn_at(after)[1]))
            colours = {rows[j][i] for j in range(0, 16 * scale, 8) for i in range(0, 16 * scale, 8)}
            self.assertGreater(len(colours), 1)  # the ground is drawn too

            # The front page: a live thumbnail for the map with players, the
            # plots of the last hour, and a player in no frequency named.
            srv.console("setMap %s 9" % MARKUP_NAME)
            srv.wait_for(lambda: srv.json("/api/status")["inNoFrequency"] == 1, "one player in no frequency")
            dom = chromium("--dump-dom", srv.http + "/").decode("utf-8")
            self.assertIn('<canvas class="thumb"', dom)
            self.assertIn('title="watch map 0, frequency 0"', dom)
            self.assertIn('id="plot-online"', dom)
            self.assertRegex(dom, r'<span id="no-frequency">1</span>\s*<span id="no-frequency-names" class="quiet">'
                                  r'&lt;b&gt;x&lt;/b&gt; \(map 9\)</span>')

    def test_an_empty_server_shows_every_map_and_says_what_is_not_there(self):
        with harness.Server(SERVER, CLIENT, maps=3) as srv:
            dom = chromium("--dump-dom", srv.http + "/").decode("utf-8")
            self.assertIn("Nobody plays on any map. Every map.", dom)
            rows = re.search(r'<table id="maps">.*?<tbody>(.*?)</tbody>', dom, re.S).group(1)
            self.assertEqual(re.findall(r"<tr><td>(\d+)</td>", rows), ["0", "1", "2"])
            # The legend names the stunned ring; each plot has its time axis.
            self.assertIn('<span class="swatch player stunned"></span>stunned', dom)
            for plot in ("plot-online", "plot-pass", "plot-slowest", "plot-requests"):
                ticks = re.search(r'id="%s"[^>]*data-ticks="([^"]*)"' % plot, dom)
                self.assertTrue(ticks and len(ticks.group(1).split(" ")) >= 3, (plot, ticks))
            for address, text in (("/#watch=9.0", "There is no map 9: this server has 3 maps (0 to 2)."),
                                  ("/#watch=0.4", "Map 0 has no frequency 4 now"),
                                  ("/#map=9", "There is no map 9: this server has 3 maps (0 to 2).")):
                dom = chromium("--dump-dom", srv.http + address).decode("utf-8")
                self.assertIn(text, dom, address)
                if "watch" in address:  # no empty black box under the words
                    self.assertRegex(dom, r'<canvas id="view"[^>]* hidden', address)
            shot = os.path.join(srv.dir, "missing.png")
            chromium("--screenshot=" + shot, srv.http + "/#watch=9.0&solo")
            _, _, rows = png_pixels(shot)
            black = sum(1 for row in rows[::8] for p in row[::8] if p == (0, 0, 0))
            self.assertLess(black, 40, "a black box is drawn")

    def test_names_of_players_that_stand_together_do_not_overlap(self):
        with harness.Server(SERVER, CLIENT) as srv:
            for name in ("alice", "bob", "carol"):
                srv.run_client("register", name, "secret")
                srv.start_client("watch", name, "secret", "--seconds", "40")
            srv.wait_for(lambda: srv.json("/api/status")["online"] == 3, "three online")
            spots = {(p["x"], p["y"]) for p in srv.json("/api/map/0/frequency/0")["players"]}
            self.assertEqual(len(spots), 1, "they stand on one spot")
            dom = chromium("--dump-dom", srv.http + "/#watch=0.0").decode("utf-8")
            boxes = json.loads(html.unescape(re.search(r'<canvas id="view"[^>]*data-labels="([^"]*)"', dom).group(1)))
            self.assertEqual(len(boxes), 3, boxes)
            for i, a in enumerate(boxes):
                for b in boxes[i + 1:]:
                    self.assertTrue(a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1], (a, b))

    def test_the_map_tool_shades_as_the_page(self):
        """tarnwick-map render draws each cell in the colour the page draws it."""
        cells = bytes(255 if (x * 7 + y * 3) % 11 == 0 else (x + 16 * y) % 40 for y in range(16) for x in range(16))
        with harness.Server(SERVER, CLIENT, cells=cells) as srv:
            srv.run_client("register", "alice", "secret")
            srv.start_client("watch", "alice", "secret", "--seconds", "40")
            srv.wait_for(lambda: srv.json("/api/status")["online"] == 1, "alice online")
            me = srv.json("/api/map/0/frequency/0")["players"][0]
            shot = os.path.join(srv.dir, "solo.png")
            chromium("--screenshot=" + shot, "%s/#watch=0.0&solo" % srv.http)
            _, _, page = png_pixels(shot)
            drawn = os.path.join(srv.dir, "render.png")
            tool = os.path.join(os.path.dirname(CLIENT), "tarnwick-map")
            subprocess.run([tool, "render", os.path.join(srv.dir, "map", "0.esm"), drawn, "--scale", "32"],
                           check=True, timeout=30)
            _, _, rendered = png_pixels(drawn)
        compared = 0
        for y in range(16):
            for x in range(16):
                if abs(x - int(me["x"])) <= 3 and -2 <= y - int(me["y"]) <= 1:
                    continue  # the player and its name
                centre = (y * 32 + 16, x * 32 + 16)
                a, b = page[centre[0]][centre[1]], rendered[centre[0]][centre[1]]
                self.assertTrue(max(abs(a[k] - b[k]) for k in range(3)) <= 2,
                                "cell (%d, %d), elevation %d: page %r, tarnwick-map %r" % (x, y, cells[y * 16 + x], a, b))
                compared += 1
        self.assertGreater(compared, 200)


if __name__ == "__main__":
    if not SERVER or not CLIENT:
        sys.exit("TARNWICK_SERVER and TARNWICK_CLIENT name the binaries")
    harness.main(None if CHROMIUM else "Chromium is not installed (scripts/setup.sh installs Debian's chromium)")

"""The Grafana dashboard shipped in packaging/grafana: valid JSON, every
panel has queries, and every metric its queries name is one that a live
server's /metrics exports (histograms by their _bucket, _sum and _count).

Run by ctest with TARNWICK_SERVER, TARNWICK_CLIENT and TARNWICK_SOURCE_DIR set."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SERVER = os.environ.get("TARNWICK_SERVER", "")
CLIENT = os.environ.get("TARNWICK_CLIENT", "")
DASHBOARD = os.path.join(os.environ.get("TARNWICK_SOURCE_DIR", ""), "packaging", "grafana",
                         "tarnwick-dashboard.json")

# PromQL words that look like metric names but are functions, keywords or labels.
NOT_METRICS = {"rate", "increase", "sum", "by", "histogram_quantile", "time", "le", "reason", "reply",
               "result", "code"}


def exported(text):
    """The sample names of an exposition."""
    names = set()
    for line in text.splitlines():
        if line and not line.startswith("#"):
            names.add(re.match(r"[A-Za-z_:][A-Za-z0-9_:]*", line).group(0))
    return names


def queried(expr):
    """The metric names a PromQL expression reads."""
    expr = re.sub(r"\{[^}]*\}", "", expr)            # label matchers
    expr = re.sub(r'"[^"]*"', "", expr)              # strings
    expr = re.sub(r"\[[^\]]*\]", "", expr)           # range selectors
    words = re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", expr)
    return {w for w in words if w not in NOT_METRICS}


class Dashboard(unittest.TestCase):
    def test_every_query_names_an_exported_metric(self):
        with open(DASHBOARD) as f:
            dash = json.load(f)
        self.assertTrue(dash["panels"])
        with harness.Server(SERVER, CLIENT) as srv:
            srv.run_client("register", "alice", "secret")
            srv.console("save")
            status, _, body = srv.get("/metrics")
            self.assertEqual(status, 200)
            names = exported(body.decode("utf-8"))
        seen = set()
        for panel in dash["panels"]:
            self.assertTrue(panel["targets"], panel["title"])
            for target in panel["targets"]:
                metrics = queried(target["expr"])
                self.assertTrue(metrics, target["expr"])
                for m in metrics:
                    self.assertIn(m, names, "%s: %s" % (panel["title"], target["expr"]))
                seen |= metrics
        # The figures an operator looks at first are all there.
        for m in ("tarnwick_users_online", "tarnwick_tick_pass_duration_seconds_bucket",
                  "tarnwick_datagrams_received_total", "tarnwick_logins_total"):
            self.assertIn(m, seen)


if __name__ == "__main__":
    if not SERVER or not CLIENT:
        sys.exit("TARNWICK_SERVER and TARNWICK_CLIENT name the binaries")
    harness.main()

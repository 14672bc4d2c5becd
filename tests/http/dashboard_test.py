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


def families(names):
    """The metric families of sample names: a histogram's samples become one."""
    return {re.sub(r"_(bucket|sum|count)$", "", n) if n.endswith(("_bucket", "_sum", "_count")) and
            n.rsplit("_", 1)[0] + "_bucket" in names else n for n in names}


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
                  "tarnwick_datagrams_received_total", "tarnwick_logins_total",
                  "tarnwick_registrations_dropped_total", "tarnwick_http_refused_total"):
            self.assertIn(m, seen)
        # Every exported family has a panel, histograms by their buckets
        # (the start time is the uptime's).
        for m in families(names) - {"process_start_time_seconds"}:
            self.assertTrue(m in seen or m + "_bucket" in seen, m)

    def test_the_import_asks_for_the_data_source(self):
        with open(DASHBOARD) as f:
            dash = json.load(f)
        inputs = {i["name"]: i for i in dash.get("__inputs", [])}
        self.assertEqual([i["pluginId"] for i in inputs.values() if i["type"] == "datasource"], ["prometheus"])
        name = next(iter(inputs))
        # The panels' variable starts at the data source chosen at import.
        var = {v["name"]: v for v in dash["templating"]["list"]}["datasource"]
        self.assertEqual(var["current"]["value"], "${%s}" % name)
        for panel in dash["panels"]:
            for source in [panel["datasource"]] + [t["datasource"] for t in panel["targets"]]:
                self.assertIn(source["uid"], ("${datasource}", "${%s}" % name), panel["title"])

    def test_the_readme_lists_every_metric(self):
        with harness.Server(SERVER, CLIENT) as srv:
            status, _, body = srv.get("/metrics")
            self.assertEqual(status, 200)
            names = exported(body.decode("utf-8"))
        with open(os.path.join(os.environ.get("TARNWICK_SOURCE_DIR", ""), "README.md")) as f:
            rows = set(re.findall(r"^\| `([a-z_]+)(?:\{[a-z,]*\})?` \|", f.read(), re.M))
        for m in families(names):
            self.assertIn(m, rows, "README's table of metrics")


if __name__ == "__main__":
    if not SERVER or not CLIENT:
        sys.exit("TARNWICK_SERVER and TARNWICK_CLIENT name the binaries")
    harness.main()

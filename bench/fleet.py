#!/usr/bin/env python3
"""Three kavro-server nodes sharing one voice library in a PostgreSQL server started here, on
127.0.0.1. Measures:
- propagation: the time from a binding changed through node 1's API until nodes 2 and 3 both
  answer with it (p50, p99 over 100 changes), and how long node 1's own answer took;
- routing: cache hits routed through an airline binding, a fleet node against a node with the
  files library (requests per second under wrk, ratio fleet / files).

usage: fleet.py <kavro-server> <s2-standin>   (BENCH_SECONDS per wrk run, default 10;
       BENCH_CHANGES, default 100)
"""
import json, os, shutil, statistics, sys, tempfile, time

from serving import REPEAT, SECONDS, wrk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, clone_voice, configure_library, free_port, make_home, stop_all  # noqa: E402
from postgres import Postgres  # noqa: E402

CHANGES = int(os.environ.get("BENCH_CHANGES", "100"))
JSON = {"Content-Type": "application/json"}
LINE = "/v1/tts?airline=CCA&language=en&gender=female&text=Flight+CA981+to+Frankfurt+is+now+boarding"


def node(exe, standin, home, library, create=False):
    make_home(home, standin)
    configure_library(home, library, create)
    n = Node(exe, home, free_port())
    n.start()
    return n


def clone(n, seconds):
    return json.loads(clone_voice(n, seconds, f"Bench {seconds}")[1])["id"]


def bind(n, voice):
    status, body, _ = call(n.url + "/v1/airlines", "PUT", json.dumps(
        {"airline": "CCA", "language": "en", "gender": "female", "voice": voice}).encode(), JSON)
    assert status == 200, body


def bound(n):
    return json.loads(call(n.url + "/v1/airlines")[1]).get("CCA:en:female")


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    base = tempfile.mkdtemp(prefix="kavro-bench-fleet-")
    pg = Postgres()
    nodes = []
    try:
        library = pg.conninfo(os.path.join(base, "pgpass"))
        nodes = [node(exe, standin, os.path.join(base, f"node{i}"), library, create=i == 0) for i in range(3)]
        files = node(exe, standin, os.path.join(base, "files"), "")
        nodes.append(files)
        one, two, three = nodes[:3]
        voices = [clone(one, 6), clone(one, 7)]

        reach, own = [], []
        for i in range(CHANGES):
            voice = voices[i % 2]
            started = time.perf_counter()
            bind(one, voice)
            own.append(time.perf_counter() - started)
            pending = {two.url: two, three.url: three}
            while pending:
                for url in list(pending):
                    if bound(pending[url]) == voice:
                        del pending[url]
            reach.append(time.perf_counter() - started)
        ms = lambda v: f"{v * 1000:.1f} ms"
        print(f"propagation over {CHANGES} binding changes, 3 nodes on one PostgreSQL 15 (127.0.0.1):")
        print(f"  node 1 answers the change after  p50 {ms(statistics.median(own))}, p99 {ms(pct(own, 0.99))}")
        print(f"  nodes 2 and 3 both have it after p50 {ms(statistics.median(reach))}, p99 {ms(pct(reach, 0.99))}")

        bind(files, clone(files, 6))
        for n in (one, files):
            assert call(n.url + LINE)[0] == 200 and call(n.url + LINE)[2].get("X-KAVRO-Cache") == "hit"
        pairs = [(wrk(files.url + LINE, 16), wrk(one.url + LINE, 16)) for _ in range(REPEAT)]
        files_rps = statistics.median(p[0][0] for p in pairs)
        fleet_rps = statistics.median(p[1][0] for p in pairs)
        ratio = statistics.median(p[1][0] / p[0][0] for p in pairs)
        print(f"routing through an airline binding, cache hits, wrk 16 connections, {SECONDS} s, {REPEAT} pairs:")
        print(f"  files library {files_rps:,.0f} req/s, shared library {fleet_rps:,.0f} req/s, ratio {ratio:.2f}")
    finally:
        stop_all(nodes)
        pg.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

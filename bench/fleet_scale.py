#!/usr/bin/env python3
"""How a shared PostgreSQL voice library scales with its size: two kavro-server nodes on one
library of 50 voices, then of 5,000. For each size:
- propagation: a change made through node 1's API (a binding, then a voice's rename, in turn)
  until node 2 answers with it (p50, p99 over BENCH_CHANGES changes);
- CPU per change on node 2 (user + system time of its process over the changes, per change);
then a fresh node's time from start to answering, with the 5,000 voices to fetch.
The ratios 5,000 / 50 are printed (goal: p99 under 1 s, CPU per change within 2x).

usage: fleet_scale.py <kavro-server> <s2-standin>   (BENCH_CHANGES, default 100)
"""
import json, os, statistics, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import Node, call, clone_voice, configure_library, free_port, make_home  # noqa: E402
from postgres import fleet  # noqa: E402

CHANGES = int(os.environ.get("BENCH_CHANGES", "100"))
JSON = {"Content-Type": "application/json"}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


def grow(pg, template, total):
    """Copies of the template voice (record and clips) up to `total` voices, as one change
    written the way the program writes one (with its change log rows)."""
    have = int(pg.sql("SELECT count(*) FROM kavro_voices"))
    if have >= total:
        return
    name = "'v-bench' || lpad(i::text, 6, '0')"
    pg.sql(f"""BEGIN;
UPDATE kavro_library SET version = version + 1, stamp = gen_random_uuid()::text;
INSERT INTO kavro_voices (id, record, added, changed)
  SELECT {name}, replace(record, '{template}', {name}), added, changed
  FROM kavro_voices, generate_series({have}, {total - 1}) i WHERE id = '{template}';
INSERT INTO kavro_clips (voice_id, file, sha256, audio)
  SELECT {name}, replace(file, '{template}', {name}), sha256, audio
  FROM kavro_clips, generate_series({have}, {total - 1}) i WHERE voice_id = '{template}';
INSERT INTO kavro_changes (version, stamp, kind, key)
  SELECT version, stamp, 'voice', {name} FROM kavro_library, generate_series({have}, {total - 1}) i;
SELECT pg_notify('kavro_library', (SELECT version FROM kavro_library)::text);
COMMIT;""")


def count(n):
    return json.loads(call(n.url + "/v1/voices", timeout=120)[1])["count"]


def library_version(n):
    return json.loads(call(n.url + "/v1/health")[1])["library"]["version"]


def measure(one, two, voices):
    """Node 2 is polled through /v1/health (cheap at any size), so its CPU is the change's."""
    reach = []
    before = cpu_seconds(two.proc.pid)
    for i in range(CHANGES):
        voice = voices[i % 2]
        started = time.perf_counter()
        if i % 2 == 0:
            body = json.dumps({"airline": "CCA", "language": "en", "gender": "female", "voice": voice}).encode()
            assert call(one.url + "/v1/airlines", "PUT", body, JSON)[0] == 200
        else:
            body = json.dumps({"display": f"Renamed {i}"}).encode()
            assert call(one.url + "/v1/voices/" + voice, "PATCH", body, JSON)[0] == 200
        version = library_version(one)  # node 1 has its own change once it answers
        while library_version(two) < version:
            time.sleep(0.002)
        reach.append(time.perf_counter() - started)
    return reach, (cpu_seconds(two.proc.pid) - before) / CHANGES


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with fleet(exe, standin, "kavro-bench-fleet-scale-", 2) as (pg, library, nodes, base):
        one, two = nodes
        voices = [json.loads(clone_voice(one, s, f"Bench {s}")[1])["id"] for s in (3, 4)]
        results = {}
        for size in (50, 5000):
            grow(pg, voices[0], size)
            deadline = time.time() + 600
            while count(two) < size and time.time() < deadline:
                time.sleep(0.5)
            assert count(two) >= size, "node 2 did not take the grown library"
            time.sleep(2)
            results[size] = measure(one, two, voices)
            reach, cpu = results[size]
            print(f"{size} voices, {CHANGES} changes (bindings and renames in turn), 2 nodes:")
            print(f"  node 2 has a change after p50 {statistics.median(reach) * 1000:.1f} ms, "
                  f"p99 {pct(reach, 0.99) * 1000:.1f} ms; CPU per change on node 2 {cpu * 1000:.2f} ms")
        cpu_ratio = results[5000][1] / max(results[50][1], 1e-9)
        p99_ratio = pct(results[5000][0], 0.99) / max(pct(results[50][0], 0.99), 1e-9)
        print(f"5,000 / 50 voices: CPU per change {cpu_ratio:.2f}x, p99 propagation {p99_ratio:.2f}x")

        home = make_home(os.path.join(base, "fresh"), standin)
        configure_library(home, library)
        fresh = Node(exe, home, free_port())
        nodes.append(fresh)
        started = time.perf_counter()
        fresh.start()
        took = time.perf_counter() - started
        assert count(fresh) >= 5000
        print(f"a fresh node with 5,000 voices to fetch answers after {took:.1f} s")


if __name__ == "__main__":
    main()

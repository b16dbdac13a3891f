#!/usr/bin/env python3
"""Costs of a large cache: kavro-server opened on a cache of 100,000 entries against one of
1,000 (the reference), in the same run: the time until it listens, GET /v1/cache (the newest
1,000), health's p99 while four clients read GET /v1/cache in a loop, and the memory each
entry holds (resident set against an empty cache).

usage: cache_scale.py <kavro-server> <s2-standin>   (BENCH_ENTRIES, default 100000)
"""
import hashlib, json, multiprocessing, os, shutil, socket, statistics, struct, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import call, free_port  # noqa: E402

LARGE = int(os.environ.get("BENCH_ENTRIES", "100000"))
SMALL = 1000


def clip(i):
    samples = struct.pack("<100h", *([i % 3000] * 100))
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 22050, 44100, 2, 16)
            + b"data" + struct.pack("<I", len(samples)) + samples)


def make_home(folder, count):
    cache = os.path.join(folder, "temp")
    os.makedirs(cache)
    os.makedirs(os.path.join(folder, "data"))
    entries = []
    for i in range(count):
        key = hashlib.sha256(str(i).encode()).hexdigest()  # keys are SHA-256 digests
        open(os.path.join(cache, key + ".wav"), "wb").write(clip(i))
        entries.append(f'  "{key}": {{"file": "{key}.wav", "voice": "v-{i % 50:012x}", '
                       f'"text": "Flight KA{i} to Frankfurt is now boarding at gate B{i % 40}", "language": "en", '
                       f'"speed": 1, "sampleRate": 22050, "durationMs": 5, "bytes": 244}}')
    open(os.path.join(cache, "index.json"), "w").write("\ufeff{\n" + ",\n".join(entries) + "\n}\n")
    return folder


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def read_cache(url, stop):
    while not stop.is_set():
        call(url + "/v1/cache", timeout=60)


def measure(exe, home):
    port = free_port()
    json.dump({"server": {"port": port, "bind": "127.0.0.1", "uiLanguage": "en"}},
              open(os.path.join(home, "data", "config.json"), "w"))
    started = time.perf_counter()
    proc = subprocess.Popen([exe, "--home", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                break
            except OSError:
                time.sleep(0.002)
        listen = time.perf_counter() - started
        url = f"http://127.0.0.1:{port}"
        call(url + "/v1/health")
        lists = []
        for _ in range(7):
            t = time.perf_counter()
            status, body, _ = call(url + "/v1/cache", timeout=60)
            lists.append((time.perf_counter() - t) * 1000)
            assert status == 200, body[:200]
        memory = rss_kb(proc.pid)
        stop = multiprocessing.Event()
        # Processes of their own, so that the readers never hold up the client timing health.
        readers = [multiprocessing.Process(target=read_cache, args=(url, stop)) for _ in range(4)]
        for r in readers:
            r.start()
        time.sleep(0.3)
        health = []
        for _ in range(300):
            t = time.perf_counter()
            call(url + "/v1/health")
            health.append((time.perf_counter() - t) * 1000)
        stop.set()
        for r in readers:
            r.join()
        health.sort()
        return listen, statistics.median(lists), health[int(len(health) * 0.99) - 1], memory
    finally:
        proc.terminate()
        proc.wait(30)


def main():
    exe = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="kavro-cache-scale-")
    try:
        empty = measure(exe, make_home(os.path.join(base, "empty"), 0))
        small = measure(exe, make_home(os.path.join(base, "small"), SMALL))
        large = measure(exe, make_home(os.path.join(base, "large"), LARGE))
        print(f"cache of {LARGE} entries against {SMALL} (same run)")
        print(f"  time to listen: {large[0]:.3f} s against {small[0]:.3f} s   ratio {large[0] / small[0]:.2f} (goal <= 1.2)")
        print(f"  GET /v1/cache: {large[1]:.1f} ms against {small[1]:.1f} ms   ratio {large[1] / small[1]:.2f} (goal <= 2)")
        print(f"  health p99 beside 4 cache readers: {large[2]:.2f} ms against {small[2]:.2f} ms   "
              f"ratio {large[2] / small[2]:.2f} (goal <= 1.2)")
        per_entry = (large[3] - empty[3]) * 1024 / LARGE
        print(f"  memory per entry: {per_entry / 1024:.2f} KB (resident {large[3] / 1024:.0f} MB against {empty[3] / 1024:.0f} MB "
              f"empty; goal <= 0.5 KB)")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

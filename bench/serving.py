#!/usr/bin/env python3
"""kavro-server's serving front against nginx serving the same bytes, on 127.0.0.1.

1. Cache hits: one line at speed 1.0 and at 1.5 from kavro-server, the same WAV files
   from nginx, each under wrk at 16 and 64 connections; requests per second, p99 latency
   and errors, and kavro-server's ratios to nginx.
2. Idle and slow clients: 1,000 idle connections and 300 that send a header byte every
   two seconds are held open against each server while fresh /v1/health requests (a new
   connection each) are timed.
3. Coalescing: 32 parallel requests for one new line, counted at the stand-in engine.
4. Large bodies: 16 parallel 60 MB POSTs and 16 announced as 1 GB; kavro-server's peak and
   settled resident memory.

Both servers run on the cores BENCH_CORES names (a taskset list, say "0,1"; unset: every
core), kavro-server sizing itself from them and nginx with a worker per core; wrk runs on the
other cores. BENCH_CONNECTIONS (default "16,64,256") and BENCH_SPEEDS ("1.0,1.5") choose the
hit cases.
usage: serving.py <kavro-server> <s2-standin>   (BENCH_SECONDS per wrk run, default 10)
"""
import base64, json, os, re, resource, shutil, signal, socket, statistics, subprocess, sys, tempfile
import threading, time, urllib.request

from soak import rss_kb, wav

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import free_port, nginx_conf, wait_port  # noqa: E402

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
PINNED = os.environ.get("BENCH_CORES", "")
ALL_CORES = sorted(os.sched_getaffinity(0))


def core_list(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return sorted(cores)


SERVER_CORES = core_list(PINNED) if PINNED else ALL_CORES
CLIENT_CORES = [c for c in ALL_CORES if c not in SERVER_CORES] or ALL_CORES
CORES = len(SERVER_CORES)
CONNECTIONS = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "16,64,256").split(",")]
SPEEDS = os.environ.get("BENCH_SPEEDS", "1.0,1.5").split(",")


def pinned(command, cores=None):
    """`command` run on the servers' cores when they are pinned (or on `cores`)."""
    chosen = cores if cores is not None else (SERVER_CORES if PINNED else None)
    return ["taskset", "-c", ",".join(map(str, chosen))] + command if chosen else command


def call(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Content-Type": "application/json"} if body else {})
    with urllib.request.urlopen(req, timeout=120) as r:
        return r.status, r.read(), dict(r.headers)


def wrk(url, connections):
    threads = min(len(CLIENT_CORES), connections)
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{SECONDS}s", "--latency", url]
    out = subprocess.run(pinned(command, CLIENT_CORES if PINNED else None), capture_output=True, text=True,
                         check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", out).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, errors + (int(non2xx.group(1)) if non2xx else 0)


def side_by_side(nginx_url, kavro_url, connections):
    """Runs alternate between the two servers so that drift in the machine's speed hits both;
    the ratios are the medians of each pair's ratios."""
    pairs = [(wrk(nginx_url, connections), wrk(kavro_url, connections)) for _ in range(REPEAT)]
    med = lambda values: statistics.median(values)
    n = (med(p[0][0] for p in pairs), med(p[0][1] for p in pairs))
    k = (med(p[1][0] for p in pairs), med(p[1][1] for p in pairs), sum(p[1][2] for p in pairs))
    return n, k, med(p[1][0] / p[0][0] for p in pairs), med(p[1][1] / p[0][1] for p in pairs)


def fresh_health(port, path):
    started = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return (time.perf_counter() - started) * 1000, data.startswith(b"HTTP/1.1 200")


def held_open(port, path, idle=1000, slow=300, checks=50):
    sockets, stop = [], threading.Event()
    for _ in range(idle):
        sockets.append(socket.create_connection(("127.0.0.1", port), 5))
    slow_sockets = []
    for _ in range(slow):
        s = socket.create_connection(("127.0.0.1", port), 5)
        s.sendall(b"GET /v1/health HTTP/1.1\r\n")
        slow_sockets.append(s)

    def drip():
        while not stop.wait(2.0):
            for s in slow_sockets:
                try:
                    s.sendall(b"X")
                except OSError:
                    pass
    dripper = threading.Thread(target=drip)
    dripper.start()
    time.sleep(1.0)
    times, failed = [], 0
    for _ in range(checks):
        try:
            ms, ok = fresh_health(port, path)
            times.append(ms)
            failed += 0 if ok else 1
        except OSError:
            failed += 1
        time.sleep(0.1)
    stop.set()
    dripper.join()
    for s in sockets + slow_sockets:
        s.close()
    return (statistics.median(times) if times else 0), (max(times) if times else 0), failed


def nginx_start(root, port, tls=None):
    """nginx serving root/www on 127.0.0.1:port; with tls = (certificate, key), HTTPS only."""
    os.chmod(root, 0o755)
    conf = os.path.join(root, "nginx.conf")
    https = (f" ssl;\n    ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};\n"
             f"    ssl_protocols TLSv1.2 TLSv1.3") if tls else ""
    with open(conf, "w") as f:
        f.write(nginx_conf(root, CORES, 8192, f"""  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 100000000;
  types {{ audio/wav wav; }}
  server {{
    listen 127.0.0.1:{port}{https};
    root {root}/www;
    location = /v1/health {{ default_type application/json; return 200 '{{"status":"ready"}}'; }}
  }}"""))

    os.makedirs(os.path.join(root, "www"), exist_ok=True)
    os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
    proc = subprocess.Popen(pinned(["nginx", "-p", root, "-c", conf]), stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    home = tempfile.mkdtemp(prefix="kavro-serving-")
    port, nginx_port = free_port(), free_port()
    for d in ("engine", "models", "data"):
        os.makedirs(os.path.join(home, d))
    os.symlink(standin, os.path.join(home, "engine", "s2"))
    open(os.path.join(home, "models", "s2-bench.gguf"), "w").write("model")
    json.dump({"server": {"port": port, "bind": "127.0.0.1"}}, open(os.path.join(home, "data", "config.json"), "w"))
    env = dict(os.environ, S2_STANDIN_SLOW_MS="1500")
    log = open(os.path.join(home, "server.log"), "wb")
    server = subprocess.Popen(pinned([exe, "--home", home]), stdout=log, stderr=log, env=env)
    nginx_root = tempfile.mkdtemp(prefix="kavro-nginx-")
    nginx = None
    try:
        wait_port(port)
        for _ in range(300):
            if json.loads(call(port, "GET", "/v1/health")[1]).get("engine_ready"):
                break
            time.sleep(0.1)
        voice = json.loads(call(port, "POST", "/v1/voices/clone", json.dumps(
            {"display": "Bench", "language": "en", "audio": base64.b64encode(wav(6, 0.05)).decode(),
             "reference_text": "hello there"}).encode())[1])["id"]
        line = f"/v1/tts?voice={voice}&text=Flight+CA981+to+Frankfurt+is+now+boarding+at+gate+B12"
        nginx = nginx_start(nginx_root, nginx_port)
        where = f"pinned to cores {PINNED}" if PINNED else "on every core"
        print(f"servers {where} ({CORES}); kavro-server sizes itself, nginx {CORES} workers; wrk on {len(CLIENT_CORES)} "
              f"core(s), {SECONDS} s, {REPEAT} alternating pairs, medians")
        print(f"{'case':<26}{'nginx req/s':>12}{'kavro req/s':>12}{'ratio':>7}{'nginx p99':>11}{'kavro p99':>11}"
              f"{'ratio':>7}{'errors':>8}")
        for speed, name in ((speed, f"s{speed}.wav") for speed in SPEEDS):
            _, body, _ = call(port, "GET", f"{line}&speed={speed}")
            assert call(port, "GET", f"{line}&speed={speed}")[1] == body
            open(os.path.join(nginx_root, "www", name), "wb").write(body)
            for connections in CONNECTIONS:
                n, k, rps_ratio, p99_ratio = side_by_side(f"http://127.0.0.1:{nginx_port}/{name}",
                                                          f"http://127.0.0.1:{port}{line}&speed={speed}", connections)
                print(f"{'hit, speed ' + speed + ', ' + str(connections) + ' conns':<26}{n[0]:>12.0f}{k[0]:>12.0f}"
                      f"{rps_ratio:>7.2f}{n[1]:>9.2f}ms{k[1]:>9.2f}ms{p99_ratio:>7.2f}{k[2]:>8}")
        print(f"(WAV of {len(body)} bytes at speed 1.5)")

        for label, p, path in (("nginx", nginx_port, "/v1/health"), ("kavro-server", port, "/v1/health")):
            median, worst, failed = held_open(p, path)
            print(f"1000 idle + 300 slow-header clients held, 50 fresh health checks, {label}: "
                  f"median {median:.2f} ms, max {worst:.2f} ms, failed {failed}")

        spoken_log = os.path.join(home, "logs", "s2-engine.log")
        before = open(spoken_log, errors="replace").read().count("s2-standin: spoke")
        barrier = threading.Barrier(32)
        bodies = []

        def ask():
            barrier.wait()
            bodies.append(call(port, "GET", f"/v1/tts?voice={voice}&text=Final+call+for+gate+C7")[1])
        threads = [threading.Thread(target=ask) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        spoken = open(spoken_log, errors="replace").read().count("s2-standin: spoke") - before
        print(f"32 parallel requests for one new line: {spoken} synthesis, {len(set(bodies))} distinct answer(s)")

        settled_before = rss_kb(server.pid)
        peak = [settled_before]
        watching = threading.Event()

        def watch():
            while not watching.wait(0.05):
                peak[0] = max(peak[0], rss_kb(server.pid))
        watcher = threading.Thread(target=watch)
        watcher.start()
        big = b'{"text":"' + b"x" * (60 * 1024 * 1024) + b'"}'

        def post_big():
            try:
                call(port, "POST", "/v1/tts", big)
            except Exception:
                pass

        def announce_huge():
            try:
                s = socket.create_connection(("127.0.0.1", port), 5)
                s.sendall(b"POST /v1/tts HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n")
                s.recv(4096)
                s.close()
            except OSError:
                pass
        threads = [threading.Thread(target=post_big) for _ in range(16)] + \
                  [threading.Thread(target=announce_huge) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(2)
        watching.set()
        watcher.join()
        print(f"16 x 60 MB bodies + 16 announced as 1 GB: RSS before {settled_before / 1024:.0f} MB, "
              f"peak {peak[0] / 1024:.0f} MB, 2 s after {rss_kb(server.pid) / 1024:.0f} MB")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(60)
        if nginx:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(30)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(nginx_root, ignore_errors=True)


if __name__ == "__main__":
    main()

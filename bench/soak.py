#!/usr/bin/env python3
"""Mixed-load soak of kavro-server on 127.0.0.1.

Runs for SOAK_SECONDS (default 600): cache hits, misses, bad inputs, clones and binding
changes from parallel clients while the stand-in inference process is killed every minute.
Reports requests served, errors by kind, the server's RSS at start and end, then stops the
server, starts it again and checks that every voice and binding that was answered with
success is still there. Exits 1 when something stored was lost, when the server died, when
an answer came back that the API never gives (a 500 or a broken connection), or when new
lines were refused with 503 for more than 10 % of the run (an engine that stayed down).

It also fails when nothing was stored at all (no voice cloned, no airline bound) or a clone
or binding with valid input was refused: a soak that stored nothing checked nothing.

SOAK_CONFIG: JSON merged into the server's config.json (tests use it to make the stored
requests fail and see the soak say so).

usage: soak.py <kavro-server> <s2-standin> [--slow-clients N]
"""
import base64, collections, json, math, os, random, signal, socket, struct, subprocess, sys, tempfile, threading
import time, urllib.error, urllib.request

SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
KILL_EVERY = int(os.environ.get("SOAK_KILL_EVERY", "60"))


def wav(seconds, step):
    rate = 16000
    frames = b"".join(struct.pack("<h", int(9000 * math.sin(i * step))) for i in range(int(seconds * rate)))
    return b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(frames)) + frames


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, exe, home, port):
        self.exe, self.home, self.port = exe, home, port
        self.proc = None

    def start(self):
        """Returns once the server answers its health check (an open port alone may be the
        server's own probe of it, before it serves) and the engine is ready."""
        self.log = open(os.path.join(self.home, "server.log"), "ab")
        self.proc = subprocess.Popen([self.exe, "--home", self.home], stdout=self.log, stderr=self.log)
        for _ in range(600):
            if self.proc.poll() is not None:
                raise SystemExit(f"kavro-server exited with {self.proc.returncode} while starting")
            try:
                health = json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/v1/health", timeout=2))
                if health.get("engine_ready"):
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        raise SystemExit("kavro-server did not become ready within 60 s")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(60)
        self.log.close()
        return code

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def engine_pids(self):
        pids = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return pids


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    slow_clients = int(sys.argv[sys.argv.index("--slow-clients") + 1]) if "--slow-clients" in sys.argv else 0
    home = tempfile.mkdtemp(prefix="kavro-soak-")
    port = 39000 + os.getpid() % 500
    os.makedirs(os.path.join(home, "engine"))
    os.makedirs(os.path.join(home, "models"))
    os.makedirs(os.path.join(home, "data"))
    os.symlink(standin, os.path.join(home, "engine", "s2"))
    open(os.path.join(home, "models", "s2-soak.gguf"), "w").write("model")
    config = {"server": {"port": port, "bind": "127.0.0.1"}, "synthesis": {"timeoutMs": 30000, "queueLimit": 64}}
    for section, values in json.loads(os.environ.get("SOAK_CONFIG", "{}")).items():
        config.setdefault(section, {}).update(values)
    json.dump(config, open(os.path.join(home, "data", "config.json"), "w"))
    server = Server(exe, home, port)
    server.start()
    base = f"http://127.0.0.1:{port}"

    counts = collections.Counter()
    lock = threading.Lock()
    cloned, bound = set(), set()
    stop_at = time.time() + SECONDS

    def call(kind, method, path, body=None):
        data = json.dumps(body).encode() if isinstance(body, dict) else body
        headers = {"Content-Type": "application/json"} if data is not None else {}
        req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                payload = r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            payload, status = e.read(), e.code
        except OSError as e:
            payload, status = str(e).encode(), "conn"
        error = ""
        if status != 200 and status != 202 and status != "conn":
            try:
                error = json.loads(payload).get("error", "")
            except ValueError:
                error = "?"
        with lock:
            counts[(kind, status, error)] += 1
        return status, payload

    def hits():
        lines = [f"Gate {g} is now boarding" for g in range(1, 9)]
        while time.time() < stop_at:
            text = random.choice(lines).replace(" ", "+")
            call("hit", "GET", f"/v1/tts?text={text}&language=en&speed={random.choice(['1.0', '1.25', '0.9'])}")

    miss_log = []  # (time asked, status) of every new line, in order

    def misses():
        n = 0
        while time.time() < stop_at:
            n += 1
            asked = time.time()
            status, _ = call("miss", "POST", "/v1/tts",
                             {"text": f"Flight {os.getpid()}-{threading.get_ident() % 1000}-{n} delayed", "language": "en"})
            miss_log.append((asked, status))

    def bad():
        cases = [("GET", "/v1/tts?text=%FF%FE%C0%AF", None), ("POST", "/v1/tts", b"{not json"),
                 ("GET", "/v1/tts?text=hi&sample_rate=200000000", None), ("POST", "/v1/tts", {"text": "x", "voice": "v-gone"}),
                 ("POST", "/v1/prewarm", {"text": "x", "voice": "v-gone"}), ("PUT", "/v1/airlines", {"voice": ""}),
                 ("POST", "/v1/voices/clone", {"audio": "!!", "reference_text": "x"}), ("GET", "/v1/nothing", None)]
        while time.time() < stop_at:
            method, path, body = random.choice(cases)
            call("bad", method, path, body)
            time.sleep(0.05)

    def clones():
        n = 0
        while time.time() < stop_at:
            n += 1
            audio = base64.b64encode(wav(1.2, 0.01 + 0.0001 * n)).decode()
            status, payload = call("clone", "POST", "/v1/voices/clone",
                                   {"display": f"soak {n}", "language": "en", "audio": audio, "reference_text": "a line"})
            if status == 200:
                voice = json.loads(payload)["id"]
                with lock:
                    cloned.add(voice)
                airline = f"S{n % 50}"
                if call("bind", "PUT", "/v1/airlines", {"airline": airline, "voice": voice})[0] == 200:
                    with lock:
                        bound.add((airline, voice))
            time.sleep(0.5)

    def slow(n):
        socks = []
        while time.time() < stop_at:
            while len(socks) < n:
                try:
                    s = socket.create_connection(("127.0.0.1", port), 5)
                    s.sendall(b"GET /v1/health HTTP/1.1\r\n")
                    socks.append(s)
                except OSError:
                    time.sleep(0.5)
                    break
            for s in list(socks):
                try:
                    s.sendall(b"X")
                except OSError:
                    socks.remove(s)
            time.sleep(3)
        for s in socks:
            s.close()

    def engine_ready_within(seconds):
        until = time.time() + seconds
        while time.time() < until:
            time.sleep(0.5)
            try:
                if json.load(urllib.request.urlopen(base + "/v1/health", timeout=5)).get("engine_ready"):
                    return True
            except (OSError, ValueError):
                pass
        return False

    rss = [server.rss_kb()]
    workers = [threading.Thread(target=f) for f in (hits, hits, misses, bad, clones)]
    if slow_clients:
        workers.append(threading.Thread(target=slow, args=(slow_clients,)))
    for w in workers:
        w.start()
    kills = restarts = 0
    next_kill = time.time() + KILL_EVERY
    while time.time() < stop_at:
        time.sleep(1)
        if server.proc.poll() is not None:
            break
        if time.time() >= next_kill:
            next_kill += KILL_EVERY
            for pid in server.engine_pids():
                os.kill(pid, signal.SIGKILL)
                kills += 1
            # Past three crashes in ten minutes the service gives the engine up until the window
            # has passed; an operator (here, this script) who sees it not ready restarts it
            # through the API. The health answer says so, not the process list (a killed
            # process stays listed until it is reaped).
            if not engine_ready_within(10) and time.time() < stop_at:
                call("restart", "POST", "/v1/engine/restart")
                restarts += 1
    for w in workers:
        w.join()
    alive = server.proc.poll() is None
    rss.append(server.rss_kb() if alive else 0)
    stop_code = server.stop() if alive else server.proc.returncode

    # Everything answered with success must come back after a restart.
    server.start()
    try:
        voices = {v["id"] for v in json.load(urllib.request.urlopen(base + "/v1/voices", timeout=30))["voices"]}
        airlines = json.load(urllib.request.urlopen(base + "/v1/airlines", timeout=30))
    except (OSError, ValueError) as e:  # HTTPError among them: then nothing counts as kept
        print(f"the stored voices and bindings could not be read back: {e}")
        voices, airlines = set(), {}
    server.stop()
    lost_voices = sorted(cloned - voices)
    latest = {}
    for airline, voice in bound:
        latest.setdefault(airline, set()).add(voice)
    lost_bindings = [a for a in latest if airlines.get(f"{a}::default") not in latest[a]]

    served = sum(c for (k, s, e), c in counts.items() if s in (200, 202, 304))
    print(f"soak: {SECONDS} s, engine killed {kills} time(s), restarted through the API {restarts} time(s), "
          f"{slow_clients} slow clients")
    print(f"requests: {sum(counts.values())}, served with success: {served}")
    for (kind, status, error), n in sorted(counts.items(), key=lambda x: str(x[0])):
        print(f"  {kind:6} {status!s:5} {error:22} {n}")
    print(f"RSS: start {rss[0] / 1024:.1f} MB, end {rss[1] / 1024:.1f} MB; server exit code {stop_code}")
    print(f"voices cloned {len(cloned)}, lost {len(lost_voices)}; airlines bound {len(latest)}, lost {len(lost_bindings)}")
    broken = sum(c for (k, s, e), c in counts.items() if s == 500 or s == "conn")
    # A kill costs new lines for the moment the engine takes to come back; an engine left down
    # costs every one from then on. Refusals come back at once and answers take a synthesis, so
    # what counts is the time new lines were refused, from a first 503 to the next 200.
    misses_ok = sum(c for (k, s, e), c in counts.items() if k == "miss" and s == 200)
    misses_503 = sum(c for (k, s, e), c in counts.items() if k == "miss" and s == 503)
    refused_seconds, since = 0.0, None
    for asked, status in miss_log:
        if status == 503 and since is None:
            since = asked
        elif status == 200 and since is not None:
            refused_seconds += asked - since
            since = None
    if since is not None:
        refused_seconds += stop_at - since
    refused = refused_seconds / SECONDS
    print(f"misses: {misses_ok} answered 200, {misses_503} answered 503; new lines refused for "
          f"{refused_seconds:.1f} s of {SECONDS} s ({100 * refused:.1f} %; at most 10 % passes)")
    # Clones and bindings of valid input are refused only while the engine is away (503).
    refused_stores = sum(c for (k, s, e), c in counts.items() if k in ("clone", "bind") and s not in (200, 503))
    stored = bool(cloned) and bool(latest)
    print(f"clones and bindings refused other than 503: {refused_stores}; "
          f"{'something' if stored else 'NOTHING'} stored")
    ok = (alive and stop_code == 0 and not lost_voices and not lost_bindings and broken == 0 and refused <= 0.10
          and misses_ok > 0 and stored and refused_stores == 0)
    print("soak:", "PASSED" if ok else "FAILED")
    if ok:
        subprocess.run(["rm", "-rf", home])
    else:
        print("home kept for inspection:", home)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Cache hits over HTTPS: kavro-server's own TLS against nginx terminating TLS with the same
certificate (RSA 2048, made here by openssl) and serving the same bytes, on 127.0.0.1,
under wrk at 16, 64 and 256 connections (keep-alive, so the handshake is paid once per connection),
on the cores BENCH_CORES names as bench/serving.py does.
Prints requests per second, p99 latency and kavro-server's ratios to nginx.

usage: serving_tls.py <kavro-server> <s2-standin>   (BENCH_SECONDS per wrk run, default 10)
"""
import base64, json, os, resource, ssl, subprocess, sys, tempfile, time, urllib.request

from serving import CONNECTIONS, CORES, PINNED, REPEAT, SECONDS, nginx_start, pinned, side_by_side
from soak import wav

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from local_server import free_port, make_home, wait_port  # noqa: E402
from tls import make_cert  # noqa: E402


def call(ctx, port, method, path, body=None):
    req = urllib.request.Request(f"https://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Content-Type": "application/json"} if body else {})
    with urllib.request.urlopen(req, timeout=120, context=ctx) as r:
        return r.status, r.read()


def main():
    exe, standin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    home = tempfile.mkdtemp(prefix="kavro-serving-tls-")
    cert, key = make_cert(home, "bench")
    os.chmod(home, 0o755)
    os.chmod(key, 0o644)  # nginx's workers read it too
    port, nginx_port = free_port(), free_port()
    make_home(home, standin)
    json.dump({"server": {"port": port, "bind": "127.0.0.1", "tlsCert": cert, "tlsKey": key}},
              open(os.path.join(home, "data", "config.json"), "w"))
    log = open(os.path.join(home, "server.log"), "wb")
    server = subprocess.Popen(pinned([exe, "--home", home]), stdout=log, stderr=log)
    nginx_root = tempfile.mkdtemp(prefix="kavro-nginx-tls-")
    nginx = None
    ctx = ssl.create_default_context(cafile=cert)
    try:
        wait_port(port)
        for _ in range(300):
            if json.loads(call(ctx, port, "GET", "/v1/health")[1]).get("engine_ready"):
                break
            time.sleep(0.1)
        voice = json.loads(call(ctx, port, "POST", "/v1/voices/clone", json.dumps(
            {"display": "Bench", "language": "en", "audio": base64.b64encode(wav(6, 0.05)).decode(),
             "reference_text": "hello there"}).encode())[1])["id"]
        line = f"/v1/tts?voice={voice}&text=Flight+CA981+to+Frankfurt+is+now+boarding+at+gate+B12"
        _, body = call(ctx, port, "GET", line)
        assert call(ctx, port, "GET", line)[1] == body
        nginx = nginx_start(nginx_root, nginx_port, (cert, key))
        open(os.path.join(nginx_root, "www", "a.wav"), "wb").write(body)
        where = f"pinned to cores {PINNED}" if PINNED else "on every core"
        print(f"servers {where} ({CORES}); kavro-server sizes itself, nginx {CORES} workers; wrk {SECONDS} s, "
              f"{REPEAT} alternating pairs, medians; WAV of {len(body)} bytes over HTTPS")
        print(f"{'case':<20}{'nginx req/s':>12}{'kavro req/s':>12}{'ratio':>7}{'nginx p99':>11}{'kavro p99':>11}"
              f"{'ratio':>7}{'errors':>8}")
        for connections in CONNECTIONS:
            n, k, rps_ratio, p99_ratio = side_by_side(f"https://127.0.0.1:{nginx_port}/a.wav",
                                                      f"https://127.0.0.1:{port}{line}", connections)
            print(f"{'hit, ' + str(connections) + ' conns':<20}{n[0]:>12.0f}{k[0]:>12.0f}{rps_ratio:>7.2f}"
                  f"{n[1]:>9.2f}ms{k[1]:>9.2f}ms{p99_ratio:>7.2f}{k[2]:>8}")
    finally:
        server.send_signal(15)
        server.wait(timeout=60)
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=30)


if __name__ == "__main__":
    main()

"""What the Python tests and benchmarks share: a free port on 127.0.0.1, kavro-server nodes
with the stand-in engine, and an nginx configuration that keeps every file of its own in one
folder."""
import base64
import io
import json
import math
import os
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import wave


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tone_wav(seconds=6):
    """A mono 16 kHz tone, long enough to clone a voice from."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.07))) for i in range(16000 * seconds)))
    return buf.getvalue()


def wait_port(port):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"nothing listens on {port}")


def nginx_conf(root, workers, connections, http_body):
    """A whole nginx.conf running in the foreground with its pid, logs and temporary files
    under `root`; `http_body` goes inside the http block."""
    return f"""worker_processes {workers};
worker_rlimit_nofile {2 * connections};
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
{http_body}
}}
"""


def make_home(home, standin):
    """A program folder with the stand-in engine and a model file for it to find."""
    for d in ("engine", "models", "data"):
        os.makedirs(os.path.join(home, d))
    os.symlink(standin, os.path.join(home, "engine", "s2"))
    open(os.path.join(home, "models", "s2-test.gguf"), "w").write("model")
    return home


def configure_library(home, library, create=False):
    """Names the shared voice library (a libpq connection string; "" = the folder's files) in
    the node's config.json, with English messages; `create`: the first node of a new fleet,
    which makes the library when the database has none."""
    path = os.path.join(home, "data", "config.json")
    doc = json.load(open(path, encoding="utf-8-sig")) if os.path.exists(path) else {}
    doc.setdefault("server", {})["uiLanguage"] = "en"
    doc["library"] = {"postgres": library, **({"createIfMissing": True} if create else {})}
    json.dump(doc, open(path, "w"))


def clone_voice(node, seconds=6, display="Gate"):
    """Clones a voice from a tone of that many seconds (another length: another voice)."""
    return call(node.url + "/v1/voices/clone", "POST", json.dumps(
        {"display": display, "language": "en", "gender": "female", "audio": base64.b64encode(tone_wav(seconds)).decode(),
         "reference_text": "hello there"}).encode(), {"Content-Type": "application/json"})


def voice_ids(node):
    return {v["id"] for v in json.loads(call(node.url + "/v1/voices")[1])["voices"]}


def eventually(what, check, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"not within {seconds} s: {what}")


def stop_all(nodes):
    for n in nodes:
        try:
            n.stop()
        except Exception:
            pass


def call(url, method="GET", body=None, headers=None, timeout=60):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


class Node:
    def __init__(self, exe, home, port):
        self.exe, self.home, self.port = exe, home, port
        self.url = f"http://127.0.0.1:{port}"
        self.proc = None

    def start(self):
        config = os.path.join(self.home, "data", "config.json")
        doc = json.load(open(config, encoding="utf-8-sig")) if os.path.exists(config) else {}
        doc.setdefault("server", {}).update({"port": self.port, "bind": "127.0.0.1"})
        json.dump(doc, open(config, "w"))
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.log = open(os.path.join(self.home, "server.log"), "ab")
        self.proc = subprocess.Popen([self.exe, "--home", self.home], stdout=self.log, stderr=self.log, env=env)
        for _ in range(600):
            try:
                if json.loads(call(self.url + "/v1/health", timeout=2)[1]).get("engine_ready"):
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit(f"node on {self.port} did not become ready")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)

    def answered(self):
        text = call(self.url + "/metrics")[1].decode()
        return sum(int(float(n)) for n in re.findall(r'kavro_requests_total\{route="/v1/tts",status="200"\} (\S+)', text))

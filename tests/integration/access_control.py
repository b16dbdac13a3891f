#!/usr/bin/env python3
"""kavro-server's access control as a service user meets it: a config.json that cannot be used
(at start and on SIGHUP) never opens the server, a key revoked from the command line stays
revoked through the running server's saves, and nginx on the same machine with
server.trustedProxies keeps other clients off the operator routes.

usage: access_control.py <kavro-server> <s2-standin>
As root the servers run as the user nobody, the way the package's service user runs them, and
the key commands as root."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from local_server import call, free_port, make_home, nginx_conf, wait_port

SERVER, STANDIN = sys.argv[1], sys.argv[2]
ROOT = os.geteuid() == 0
NOBODY = 65534
DIGEST = "a" * 64


def key_entry(name, scopes, digest=DIGEST):
    return {"name": name, "scopes": scopes, "sha256": digest}


def run_command(home, *args):
    """A key command as root (or as the tester): the key is the last line of stdout."""
    done = subprocess.run([SERVER, "--home", home, *args], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    return done.returncode, done.stdout.strip().splitlines()[-1] if done.stdout.strip() else "", done.stderr


def give_to_service_user(home):
    if not ROOT:
        return
    for folder, dirs, files in os.walk(home):
        for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
            os.lchown(name, NOBODY, NOBODY)


class Server:
    def __init__(self, home, port):
        self.home, self.port, self.url = home, port, f"http://127.0.0.1:{port}"

    def start(self, expect_ready=True):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.out = open(os.path.join(self.home, "..", f"server-{self.port}.log"), "ab")
        extra = {"user": NOBODY, "group": NOBODY} if ROOT else {}
        self.proc = subprocess.Popen([SERVER, "--home", self.home], stdout=self.out, stderr=subprocess.PIPE, env=env, **extra)
        if not expect_ready:
            return self.proc.wait(60), self.proc.stderr.read().decode()
        for _ in range(600):
            try:
                if json.loads(call(self.url + "/v1/health", timeout=2)[1]).get("engine_ready"):
                    return 0, ""
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None:
                raise SystemExit(f"server exited: {self.proc.stderr.read().decode()}")
            time.sleep(0.1)
        raise SystemExit("server did not answer")

    def hup(self):
        self.proc.send_signal(signal.SIGHUP)
        time.sleep(1.0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)


def new_home(base, name, port):
    home = make_home(os.path.join(base, name), STANDIN)
    os.chmod(os.path.join(base, name), 0o755)
    json.dump({"server": {"port": port, "bind": "127.0.0.1", "uiLanguage": "en"}},
              open(os.path.join(home, "data", "config.json"), "w"))
    return home


def speak(server, key=None):
    headers = {"Authorization": "Bearer " + key} if key else {}
    status, body, _ = call(server.url + "/v1/tts?text=Gate+four&language=en", headers=headers)
    if status not in (200, 401):
        print(f"speaking answered {status}: {body[:300]!r}")
    return status


# What a hand edit or a command can leave in config.json: (name, how to spoil the file, what stderr says)
def spoil_json(path):
    open(path, "w").write(open(path, encoding="utf-8-sig").read().rstrip().rstrip("}") + ",}")


def spoil_key(field, value):
    def spoil(path):
        doc = json.load(open(path, encoding="utf-8-sig"))
        doc["apiKeys"][0][field] = value
        json.dump(doc, open(path, "w"))
    return spoil


def spoil_list(path):
    doc = json.load(open(path, encoding="utf-8-sig"))
    doc["apiKeys"] = {"name": "desk"}
    json.dump(doc, open(path, "w"))


def spoil_owner(path):
    if ROOT:
        os.chown(path, 0, 0)
    os.chmod(path, 0o600 if ROOT else 0o000)


FAILURES = [
    ("invalid JSON (a trailing comma)", spoil_json, "is not valid JSON"),
    ("unreadable by the service user", spoil_owner, "cannot read"),
    ("a misspelled scope", spoil_key("scopes", ["speek"]), 'unknown scope "speek"'),
    ("a changed digest", spoil_key("sha256", "0123"), "is not 64 hexadecimal digits"),
    ("apiKeys not a list", spoil_list, '"apiKeys" is not a list'),
]


def check_failures(base):
    for name, spoil, says in FAILURES:
        # At start: the service stops, naming the file, and the file stays as it was.
        port = free_port()
        home = new_home(base, "start-" + name.replace(" ", "-"), port)
        code, _, err = run_command(home, "--add-key", "desk", "--scopes", "speak")
        assert code == 0, err
        give_to_service_user(home)
        config = os.path.join(home, "data", "config.json")
        spoil(config)
        before = open(config, "rb").read() if not ROOT or name != "unreadable by the service user" else None
        code, err = Server(home, port).start(expect_ready=False)
        assert code == 1, (name, code, err)
        assert config in err and says in err, (name, err)
        if before is not None:
            assert open(config, "rb").read() == before, name
        print(f"at start, {name}: exit 1, {err.strip().splitlines()[-1][:120]}")

        # On SIGHUP: what is in effect stays; a keyless speaking request never gets 200.
        port = free_port()
        home = new_home(base, "hup-" + name.replace(" ", "-"), port)
        code, desk, err = run_command(home, "--add-key", "desk", "--scopes", "speak")
        assert code == 0, err
        give_to_service_user(home)
        server = Server(home, port)
        server.start()
        try:
            assert speak(server) == 401 and speak(server, desk) == 200
            spoil(os.path.join(home, "data", "config.json"))
            server.hup()
            assert server.proc.poll() is None, name
            for _ in range(3):
                assert speak(server) == 401, name
            assert speak(server, desk) == 200, name
        finally:
            server.stop()
        print(f"on SIGHUP, {name}: keys in effect kept, keyless 401")


def check_revocation(base):
    port = free_port()
    home = new_home(base, "revoke", port)
    keys = {}
    for name, scopes in (("desk", "speak"), ("ops", "admin"), ("old", "speak,admin")):
        code, keys[name], err = run_command(home, "--add-key", name, "--scopes", scopes)
        assert code == 0, err
    give_to_service_user(home)
    config = os.path.join(home, "data", "config.json")
    server = Server(home, port)
    server.start()
    try:
        assert speak(server, keys["old"]) == 200
        code, _, err = run_command(home, "--revoke-key", "old")
        assert code == 0, err
        if ROOT:
            assert os.stat(config).st_uid == NOBODY, "the command kept the file's owner"
        code, fresh, err = run_command(home, "--add-key", "fresh", "--scopes", "speak")
        assert code == 0, err
        # Any save of the running server: a binding changed through the API.
        status, body, _ = call(server.url + "/v1/airlines", "PUT", json.dumps({"airline": "CCA", "voice": ""}).encode(),
                               {"Authorization": "Bearer " + keys["ops"], "Content-Type": "application/json"})
        assert status == 200, body
        assert speak(server, keys["old"]) == 401, "revoked at the save"
        server.hup()
        assert speak(server, keys["old"]) == 401, "still revoked after SIGHUP"
        assert speak(server, fresh) == 200
        assert speak(server, keys["desk"]) == 200
        stored = json.load(open(config, encoding="utf-8-sig"))
        assert sorted(k["name"] for k in stored["apiKeys"]) == ["desk", "fresh", "ops"], stored["apiKeys"]
    finally:
        server.stop()
    print("revoked from the command line: stays revoked through a save and SIGHUP; the added key works")


def get_from(address, port, path):
    """A GET from a loopback address of our choosing (127.0.0.2 stands for another machine)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(address, 0))
    conn.request("GET", path)
    answer = conn.getresponse()
    body = answer.read()
    conn.close()
    return answer.status, body


def check_proxy(base):
    port, front = free_port(), free_port()
    home = new_home(base, "proxied", port)
    config = os.path.join(home, "data", "config.json")
    doc = json.load(open(config))
    doc["server"]["adminFrom"] = ["127.0.0.1", "::1"]
    json.dump(doc, open(config, "w"))
    give_to_service_user(home)
    root = os.path.join(base, "nginx")
    os.makedirs(os.path.join(root, "tmp"))
    open(os.path.join(root, "nginx.conf"), "w").write(nginx_conf(root, 1, 256, f"""  server {{
    listen 127.0.0.1:{front};
    location / {{
      proxy_pass http://127.0.0.1:{port};
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }}
  }}"""))
    nginx = subprocess.Popen(["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf")], stderr=subprocess.DEVNULL)
    server = Server(home, port)
    try:
        wait_port(front)
        server.start()
        # Without trustedProxies every client of nginx is 127.0.0.1: an operator.
        assert get_from("127.0.0.2", front, "/v1/stats")[0] == 200
        doc = json.load(open(config, encoding="utf-8-sig"))
        doc["server"]["trustedProxies"] = ["127.0.0.1"]
        open(config, "w").write(json.dumps(doc))
        server.hup()
        status, body = get_from("127.0.0.2", front, "/v1/stats")
        assert status == 403 and b"127.0.0.2" in body, (status, body)
        assert get_from("127.0.0.2", front, "/v1/tts?text=Gate+four&language=en")[0] == 200
        assert get_from("127.0.0.1", front, "/v1/stats")[0] == 200   # the machine itself, through nginx
        assert get_from("127.0.0.2", port, "/v1/stats")[0] == 403    # and straight to the node
        assert get_from("127.0.0.1", port, "/v1/stats")[0] == 200
    finally:
        server.stop()
        nginx.terminate()
        nginx.wait()
    print("nginx on the node with trustedProxies: another client is refused the operator routes, speaks")


def runnable_by_service_user(base):
    """As root the servers run as nobody, who may not reach the build folder (a clone under
    /root): then the server, the libraries beside it and the stand-in are copied where it can."""
    global SERVER, STANDIN
    if not ROOT:
        return
    try:
        reached = subprocess.run([SERVER, "--version"], user=NOBODY, group=NOBODY, capture_output=True, timeout=60,
                                 env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode == 0
    except (OSError, subprocess.SubprocessError):
        reached = False
    if reached:
        return
    programs = os.path.join(base, "programs")
    os.makedirs(programs)
    os.chmod(programs, 0o755)
    for name in os.listdir(os.path.dirname(SERVER)):
        if name == os.path.basename(SERVER) or name.endswith(".so"):
            shutil.copy2(os.path.join(os.path.dirname(SERVER), name), programs)
    shutil.copy2(STANDIN, os.path.join(programs, "s2-standin"))
    SERVER, STANDIN = os.path.join(programs, os.path.basename(SERVER)), os.path.join(programs, "s2-standin")
    print(f"the build folder is out of nobody's reach: the programs were copied to {programs}")


def main():
    base = tempfile.mkdtemp(prefix="kavro-access-")
    os.chmod(base, 0o755)
    try:
        runnable_by_service_user(base)
        check_failures(base)
        check_revocation(base)
        check_proxy(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("access control: all checks passed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""kavro-server run the way its systemd unit runs it, without systemd as PID 1: a notify
socket, a watchdog interval and a journal stream in its environment. Checks readiness, the
heartbeat, journal level prefixes, a SIGHUP reload that keeps an open connection and refuses an
address that is none, a second server on the same folder, and a clean SIGTERM.

usage: supervised.py <kavro-server> [--home DIR] [--user NAME]
(without --home a temporary program folder is made; --user runs the server as that user)
"""
import argparse, http.client, json, os, pwd, shutil, signal, socket, subprocess, tempfile, threading, time

from local_server import free_port


def main():
    args = argparse.ArgumentParser()
    args.add_argument("server")
    args.add_argument("--home")
    args.add_argument("--user")
    opts = args.parse_args()
    scratch = tempfile.mkdtemp(prefix="kavro-supervised-")
    os.chmod(scratch, 0o755)
    home = opts.home or os.path.join(scratch, "home")
    port = free_port()
    os.makedirs(os.path.join(home, "data"), exist_ok=True)
    config = os.path.join(home, "data", "config.json")
    json.dump({"server": {"port": port, "bind": "127.0.0.1"}}, open(config, "w"))
    if opts.user:
        user = pwd.getpwnam(opts.user)
        for path in (os.path.join(home, "data"), config):
            os.chown(path, user.pw_uid, user.pw_gid)

    notify_path = os.path.join(scratch, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o777)
    notify.settimeout(1.0)
    messages, lock = [], threading.Lock()

    def listen():
        while True:
            try:
                data = notify.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with lock:
                messages.extend(data.decode().splitlines())
    threading.Thread(target=listen, daemon=True).start()

    def wait_for(message, timeout):
        end = time.time() + timeout
        while time.time() < end:
            with lock:
                if message in messages:
                    messages.remove(message)
                    return True
            time.sleep(0.05)
        raise SystemExit(f"no {message} within {timeout} s; got {messages}")

    env = dict(os.environ, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC="1000000", JOURNAL_STREAM="8:1234",
               ASAN_OPTIONS="detect_leaks=0")
    env.pop("WATCHDOG_PID", None)
    log = open(os.path.join(scratch, "stderr.log"), "wb")
    extra = {"user": opts.user, "group": opts.user, "extra_groups": []} if opts.user else {}
    proc = subprocess.Popen([opts.server, "--home", home], stdout=log, stderr=log, env=env, **extra)
    try:
        wait_for("READY=1", 60)
        print("READY=1 once the listener is up")
        beats = 0
        end = time.time() + 2.5
        while time.time() < end:
            with lock:
                beats += messages.count("WATCHDOG=1")
                messages[:] = [m for m in messages if m != "WATCHDOG=1"]
            time.sleep(0.1)
        print(f"{beats} watchdog heartbeats in 2.5 s at a 1 s interval")
        assert beats >= 3, beats

        # A connection opened before the reload is still served after it.
        held = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        held.request("GET", "/v1/health")
        assert held.getresponse().read() and True
        # The operator's console comes with the program, wherever it is installed.
        held.request("GET", "/console/")
        response = held.getresponse()
        page = response.read().decode()
        assert response.status == 200 and "app.js" in page, (response.status, page[:200])
        assert "frame-ancestors 'none'" in response.getheader("Content-Security-Policy", "")
        json.dump({"server": {"port": port, "bind": "127.0.0.1"}, "synthesis": {"maxTextLength": 123}},
                  open(config, "w"))
        proc.send_signal(signal.SIGHUP)
        wait_for("RELOADING=1", 10)
        wait_for("READY=1", 30)
        held.request("GET", "/v1/health")
        response = held.getresponse()
        assert response.status == 200, response.status
        response.read()
        held.request("GET", "/v1/tts?text=" + "x" * 200)
        response = held.getresponse()
        body = response.read().decode()
        assert response.status == 413 and "123" in body, (response.status, body)
        print("SIGHUP: RELOADING=1, READY=1, the new text limit applies, the open connection stayed")

        # A second server on the same folder stops at once on the port, before starting anything.
        second = subprocess.run([opts.server, "--home", home], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"), **extra)
        assert second.returncode == 1 and str(port) in second.stderr, second.stderr[-2000:]
        assert "inference" not in second.stderr.lower() and "engine" not in second.stderr.lower(), second.stderr[-2000:]
        print("a second server on the folder stops on the port before starting anything")

        # An address that is none is refused on reload: the last good one stays in effect.
        json.dump({"server": {"port": port, "bind": "127.0.0.300"}}, open(config, "w"))
        proc.send_signal(signal.SIGHUP)
        wait_for("RELOADING=1", 10)
        wait_for("READY=1", 30)
        held.request("GET", "/v1/health")
        assert held.getresponse().read()
        said = open(os.path.join(scratch, "stderr.log"), errors="replace").read()
        assert "127.0.0.300" in said and 'server.bind stays "127.0.0.1"' in said, said[-2000:]
        print("SIGHUP with server.bind 127.0.0.300: refused, the last good address kept")

        proc.send_signal(signal.SIGTERM)
        wait_for("STOPPING=1", 10)
        assert proc.wait(60) == 0
        print("SIGTERM: STOPPING=1, exit status 0")
        lines = open(os.path.join(scratch, "stderr.log"), errors="replace").read().splitlines()
        assert lines and all(line[:3] in ("<3>", "<4>", "<6>", "<7>") for line in lines if line), lines[:5]
        assert any(line.startswith("<6>") for line in lines)
        print(f"{len(lines)} log lines, each with its journal level prefix")
        # Started with that address: the address is named, not the port.
        json.dump({"server": {"port": port, "bind": "127.0.0.300"}}, open(config, "w"))
        fresh = subprocess.run([opts.server, "--home", home], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"), **extra)
        assert fresh.returncode == 1 and "server.bind" in fresh.stderr and "127.0.0.300" in fresh.stderr, fresh.stderr
        print("started with server.bind 127.0.0.300: exit 1 naming the address")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        notify.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

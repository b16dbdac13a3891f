#!/usr/bin/env python3
"""kavro-server speaking HTTPS with a self-signed certificate made here by openssl: answers
over TLS 1.2 and 1.3 only, nothing in plain HTTP, a new certificate after SIGHUP (a broken
one keeps the old), and no start at all when the certificate or key cannot be used.

usage: tls.py <kavro-server>
"""
import http.client, json, os, shutil, signal, socket, ssl, subprocess, sys, tempfile, time, urllib.error, urllib.request, warnings

from local_server import free_port


def make_cert(folder, name):
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kavro-" + name,
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.1 is named to be refused


def context(cafile, version=None):
    ctx = ssl.create_default_context(cafile=cafile)
    if version:
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")  # let this client offer old versions at all
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def get(url, ctx, timeout=30):
    with urllib.request.urlopen(url, context=ctx, timeout=timeout) as answer:
        return answer.status, answer.read()


def fails(url, ctx):
    try:
        get(url, ctx, timeout=10)
    except (urllib.error.URLError, ssl.SSLError, ConnectionError, OSError):
        return True
    return False


def start(server, home, config):
    json.dump(config, open(os.path.join(home, "data", "config.json"), "w"))
    log = open(os.path.join(home, "server.log"), "w")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.Popen([server, "--home", home], stdout=log, stderr=subprocess.STDOUT, env=env)


def wait_ready(url, ctx, proc):
    for _ in range(300):
        assert proc.poll() is None, "kavro-server ended early"
        try:
            if get(url + "/v1/health", ctx)[0] == 200:
                return
        except (urllib.error.URLError, ssl.SSLError, ConnectionError, OSError):
            pass
        time.sleep(0.1)
    raise AssertionError("no HTTPS health answer")


def refuses_to_start(server, home, config, words):
    proc = start(server, home, config)
    code = proc.wait(timeout=60)
    out = open(os.path.join(home, "server.log")).read()
    assert code != 0, f"started without a usable certificate: {out}"
    assert words in out, f"{words!r} not in {out!r}"
    print(f"refused to start: {words}")


def main():
    server = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="kavro-tls-")
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, "data"))
    first_cert, first_key = make_cert(scratch, "first")
    second_cert, second_key = make_cert(scratch, "second")
    cert, key = os.path.join(scratch, "live.pem"), os.path.join(scratch, "live.key")
    shutil.copy(first_cert, cert)
    shutil.copy(first_key, key)
    port = free_port()
    url = f"https://127.0.0.1:{port}"
    config = {"server": {"port": port, "bind": "127.0.0.1", "uiLanguage": "en", "tlsCert": cert, "tlsKey": key}}
    proc = start(server, home, config)
    try:
        first = context(first_cert)
        wait_ready(url, first, proc)
        line = url + "/v1/tts?text=Gate+B12+is+now+boarding&language=en"
        status, audio = get(line, first)
        assert status == 200 and audio[:4] == b"RIFF" and len(audio) > 1000, (status, audio[:64])
        assert get(line, first) == (200, audio), "a cache hit over TLS differs"
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            assert get(url + "/v1/health", context(first_cert, version))[0] == 200, version
        assert fails(url + "/v1/health", context(first_cert, ssl.TLSVersion.TLSv1_1)), "TLS 1.1 was accepted"
        # TLS 1.2 offers forward-secret AEAD suites only.
        for cipher, taken in (("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-CHACHA20-POLY1305", True),
                              ("AES128-GCM-SHA256", False), ("AES256-SHA256", False), ("ECDHE-RSA-AES128-SHA", False)):
            ctx = context(first_cert, ssl.TLSVersion.TLSv1_2)
            ctx.set_ciphers(cipher + ":@SECLEVEL=0")
            assert fails(url + "/v1/health", ctx) != taken, (cipher, taken)
        # Plain HTTP on the same port gets no answer.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
            plain.sendall(b"GET /v1/health HTTP/1.1\r\nHost: k\r\n\r\n")
            try:
                reply = plain.recv(4096)
            except ConnectionError:
                reply = b""
            assert b"200 OK" not in reply and b"engine" not in reply, reply
        print("HTTPS: TLS 1.2 and 1.3 answered, TLS 1.1 and plain HTTP not")

        # Streamed answers over TLS, twice on one kept-alive connection, then an ordinary one.
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=context(first_cert, version), timeout=30)
            for text in ("Gate+B12.+Now+boarding.", "Gate+C7.+Final+call."):
                # Each version its own words: a line streamed before is an ordinary hit.
                conn.request("GET", f"/v1/tts?language=en&format=pcm&stream=true&text={text}+{version.name}.")
                answer = conn.getresponse()
                body = answer.read()
                assert answer.status == 200 and answer.getheader("Transfer-Encoding") == "chunked", answer.headers
                assert len(body) > 1000 and not answer.will_close, (len(body), version)
            conn.request("GET", "/v1/health")
            assert conn.getresponse().status == 200
            conn.close()
        print("HTTPS: streamed answers on kept-alive connections")

        # A new certificate in the same files: new connections get it after SIGHUP.
        shutil.copy(second_cert, cert)
        shutil.copy(second_key, key)
        proc.send_signal(signal.SIGHUP)
        second = context(second_cert)
        for _ in range(100):
            if not fails(url + "/v1/health", second):
                break
            time.sleep(0.1)
        assert get(url + "/v1/health", second)[0] == 200
        assert fails(url + "/v1/health", first), "the old certificate is still served"
        # A broken certificate is not taken: the one in use stays.
        open(cert, "w").write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        proc.send_signal(signal.SIGHUP)
        time.sleep(1.0)
        assert get(url + "/v1/health", second)[0] == 200
        assert proc.poll() is None
        print("SIGHUP: the new certificate served, a broken one left out")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    log = open(os.path.join(home, "server.log")).read()
    assert "kept the TLS certificate in use" in log, log

    missing = dict(config, server=dict(config["server"], tlsCert=os.path.join(scratch, "none.pem")))
    refuses_to_start(server, home, missing, "cannot read the TLS file " + os.path.join(scratch, "none.pem"))
    shutil.copy(first_cert, cert)
    refuses_to_start(server, home, dict(config, server=dict(config["server"], tlsKey=second_key)),
                     f"the TLS private key {second_key} cannot be used")
    refuses_to_start(server, home, dict(config, server=dict(config["server"], tlsKey="")),
                     "HTTPS needs both server.tlsCert")
    shutil.rmtree(scratch)
    print("tls: all checks passed")


if __name__ == "__main__":
    main()

"""What the Python tests and benchmarks share: a free port on 127.0.0.1 and an nginx
configuration that keeps every file of its own in one folder."""
import io
import math
import socket
import struct
import time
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

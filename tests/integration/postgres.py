"""A PostgreSQL server of the test's own: initdb into a temporary folder (as the `postgres`
user when running as root, which PostgreSQL refuses to run as), listening on 127.0.0.1 and a
Unix socket in that folder, with a role and a database for the service, stopped and removed
by `close`."""
import contextlib
import glob
import os
import shutil
import subprocess
import tempfile

from local_server import Node, configure_library, free_port, make_home


def _bin(name):
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not found:
        raise SystemExit(f"PostgreSQL's {name} is not installed (Debian package postgresql)")
    return found[-1]


class Postgres:
    def __init__(self, user="kavro", password="kavro-test-password", database="kavro"):
        self.root = tempfile.mkdtemp(prefix="kavro-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = free_port()
        self.user, self.password, self.database = user, password, database
        self.as_postgres = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.as_postgres:
            shutil.chown(self.root, "postgres", "postgres")
        superpass = os.path.join(self.root, "superpass")
        self._write_owned(superpass, "postgres-test-password\n")
        self._run(_bin("initdb"), "-D", self.data, "-U", "postgres", "-A", "scram-sha-256", "--pwfile", superpass,
                  "-E", "UTF8", "--locale", "C")
        self.start()
        self.sql(f"CREATE ROLE {user} LOGIN PASSWORD '{password}'", database="postgres")
        self.sql(f"CREATE DATABASE {database} OWNER {user}", database="postgres")

    def _write_owned(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        if self.as_postgres:
            shutil.chown(path, "postgres", "postgres")

    def _run(self, *args):
        subprocess.run(self.as_postgres + list(args), check=True, capture_output=True, cwd=self.root)

    def start(self):
        self._run(_bin("pg_ctl"), "-D", self.data, "-w", "-l", os.path.join(self.root, "log"), "-o",
                  f"-k {self.root} -c listen_addresses=127.0.0.1 -p {self.port}", "start")

    def stop(self):
        self._run(_bin("pg_ctl"), "-D", self.data, "-w", "-m", "fast", "stop")

    def sql(self, statement, database=None):
        """One statement as the superuser; its rows as tab-separated lines."""
        env = dict(os.environ, PGPASSWORD="postgres-test-password")
        out = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-d",
                              database or self.database, "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", statement],
                             check=True, capture_output=True, text=True, env=env)
        return out.stdout.strip()

    def conninfo(self, passfile):
        """A connection string that names a password file, never the password; writes the file."""
        with open(passfile, "w") as f:
            f.write(f"127.0.0.1:{self.port}:{self.database}:{self.user}:{self.password}\n")
        os.chmod(passfile, 0o600)
        return f"host=127.0.0.1 port={self.port} dbname={self.database} user={self.user} passfile={passfile}"

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.root, ignore_errors=True)


def fleet_nodes(exe, standin, base, pg, count):
    """`count` kavro-server nodes in folders under `base`, on `pg`'s library, started; and the
    connection string they use (a password file, never the password)."""
    library = pg.conninfo(os.path.join(base, "pgpass"))
    nodes = []
    for i in range(count):
        home = make_home(os.path.join(base, f"node{i}"), standin)
        configure_library(home, library, create=i == 0)
        nodes.append(Node(exe, home, free_port()))
        nodes[-1].start()
    return library, nodes


@contextlib.contextmanager
def fleet(exe, standin, prefix, count):
    """A PostgreSQL server of its own and `count` nodes on its library, in a temporary folder;
    yields (pg, connection string, nodes, folder). Every node in the list (the caller may add
    more) is stopped, the server stopped and the folder removed afterwards."""
    base = tempfile.mkdtemp(prefix=prefix)
    pg = Postgres()
    nodes = []
    try:
        library, started = fleet_nodes(exe, standin, base, pg, count)
        nodes.extend(started)
        yield pg, library, nodes, base
    finally:
        for n in nodes:
            try:
                n.stop()
            except Exception:
                pass
        pg.close()
        shutil.rmtree(base, ignore_errors=True)

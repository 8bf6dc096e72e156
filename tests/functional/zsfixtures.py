"""Helpers for the functional tests: the local cloud service, its admin client, a loopback
connectivity-probe listener, the real worker binary with captured output, and a small fake device
that speaks the device side of the REST exchanges (for tests of the service itself).

Everything runs on 127.0.0.1 with ports chosen by the system.
"""

import base64
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVSERVICE = os.path.join(REPO, "tools", "devservice", "devservice.py")
PYTHON = "/usr/bin/python3"


def build_dir():
    return os.environ.get("ZS_BUILD_DIR") or os.path.join(REPO, "build")


def worker_binary():
    return os.path.join(build_dir(), "bin", "zindorstationworker")


def runner_binary():
    return os.path.join(build_dir(), "bin", "zindorstation")


def build_cache(name):
    """A value of the build's CMakeCache.txt ("" when absent)."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def elf_machine(path):
    """The ELF machine number of a program (62 x86-64, 40 ARM, 183 AArch64), or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    return int.from_bytes(head[18:20], "little") if head[:4] == b"\x7fELF" else None


def emulated():
    """Whether the build's programs run under emulation here (an ARM build on this machine runs
    through qemu-user)."""
    import platform
    native = {"x86_64": 62, "aarch64": 183, "armv7l": 40, "armv6l": 40}.get(platform.machine())
    machine = elf_machine(worker_binary())
    return machine is not None and machine != native


# ---------------------------------------------------------------------------------------------
# Secrets in log sinks

# Keys whose values the functional tests treat as secrets wherever they set them (station
# configurations, seeded identities).
SECRET_KEY_RX = re.compile(r"password|token|creds|secret", re.I)
# Command-line options whose value is a secret, also mistyped ("--localhttpcred=...").
SECRET_OPTION_RX = re.compile(r"^-+[A-Za-z_]*(?:cred|pass|secret|token)[A-Za-z_]*(?:=(.*))?$", re.I)


def _secret_values(obj, under_secret_key=False):
    """Every non-empty text under a key that names a secret, in a decoded JSON value."""
    out = set()
    if isinstance(obj, dict):
        for k, v in obj.items():
            out |= _secret_values(v, under_secret_key or bool(SECRET_KEY_RX.search(str(k))))
    elif isinstance(obj, list):
        for v in obj:
            out |= _secret_values(v, under_secret_key)
    elif isinstance(obj, str) and under_secret_key and obj:
        out.add(obj)
    return out


def _memory_logs(body):
    """The memory log texts ("Log" members) in a decoded request body."""
    out = []
    if isinstance(body, dict):
        for k, v in body.items():
            if k == "Log" and isinstance(v, str):
                out.append(v)
            else:
                out.extend(_memory_logs(v))
    elif isinstance(body, list):
        for v in body:
            out.extend(_memory_logs(v))
    return out


class LeakWatch:
    """Every log sink of one test, searched at its end for every secret the test used.

    Sinks: the console of every program started through WorkerProcess, texts a test hands in
    (`text`), the memory log as each local service received it (ping and provisioning bodies),
    and the runner's log files ("zs*.log", "upgrade.*.log" in a "logs" folder) below every
    folder a program ran in or a test names (`directory`). Secrets: device tokens and every
    configuration value under a password/token/creds key the services know, values of secret
    command-line options of the started programs, and whatever a test adds (`secret`)."""

    MIN_LEN = 4

    def __init__(self):
        self.secrets = {}  # value -> where it came from
        self.sinks = []    # (name, callable returning the text)
        self.dirs = set()
        self.services = []

    def secret(self, value, origin="test"):
        if isinstance(value, str) and len(value) >= self.MIN_LEN:
            self.secrets.setdefault(value, origin)

    def text(self, name, text):
        self.sinks.append((name, lambda t=text: t or ""))

    def directory(self, path):
        if path:
            self.dirs.add(os.path.abspath(str(path)))

    def args(self, args, origin):
        take_next = False
        for a in args:
            # The parser takes any next argument as the value but one that starts with "--"
            # and has more after it.
            if take_next and not (len(a) > 2 and a.startswith("--")):
                self.secret(a, origin)
            take_next = False
            m = SECRET_OPTION_RX.match(a)
            if m:
                if m.group(1) is not None:
                    self.secret(m.group(1), origin)
                else:
                    take_next = True

    def process(self, p):
        self.args(p.cmd[1:], "arguments of " + os.path.basename(p.cmd[0]))
        self.sinks.append(("console of " + " ".join(p.cmd)[:200], p.output))
        self.directory(p.cwd)
        self.directory(p.pd)

    def service(self, svc):
        if svc not in self.services:
            self.services.append(svc)

    def snapshot_service(self, svc):
        """Reads what a service knows (secrets, memory logs) while it still runs."""
        try:
            for d in svc.admin.devices():
                self.secret(d.get("token"), "token of " + d.get("device_id", "?"))
                full = svc.admin.device(d["device_id"])
                for v in _secret_values(full.get("config")):
                    self.secret(v, "configuration of " + d.get("device_id", "?"))
            logs = []
            for ep in ("ping", "query-provision"):
                for r in svc.admin.requests(endpoint=ep):
                    logs.extend(_memory_logs(r.get("body")))
        except Exception:  # noqa: BLE001 - a service that is gone has nothing more to give
            return
        text = "\n".join(logs)
        self.sinks.append(("memory log received by the service in " + svc.data, lambda t=text: t))

    def _log_files(self):
        out = []
        for d in sorted(self.dirs):
            for root, _dirs, files in os.walk(d):
                if os.path.basename(root) != "logs":
                    continue
                for n in files:
                    if (n.startswith("zs") or n.startswith("upgrade.")) and n.endswith(".log"):
                        out.append(os.path.join(root, n))
        return out

    def check(self):
        for svc in self.services:
            if svc.proc is not None and svc.proc.poll() is None:  # stopped ones were read at stop()
                self.snapshot_service(svc)
        sinks = list(self.sinks)
        for path in self._log_files():
            with open(path, "rb") as f:
                sinks.append((path, lambda b=f.read(): b.decode("utf-8", "replace")))
        found = []
        for name, get in sinks:
            text = get()
            for value, origin in self.secrets.items():
                at = text.find(value)
                if at >= 0:
                    line = text[text.rfind("\n", 0, at) + 1:text.find("\n", at) if text.find("\n", at) >= 0 else None]
                    found.append("%s (%s...) in %s: %s" % (origin, value[:3], name, line[:300].replace(value, "<SECRET>")))
        return found


WATCH = None  # the LeakWatch of the running test (set by the autouse fixture in conftest.py)


def watch():
    """The running test's LeakWatch (a throw-away one outside a test)."""
    return WATCH if WATCH is not None else LeakWatch()


# ---------------------------------------------------------------------------------------------
# Admin client


class AdminError(Exception):
    def __init__(self, status, body):
        super().__init__("admin call failed: HTTP %s: %s" % (status, body))
        self.status = status
        self.body = body


class AdminClient:
    """One method per admin call of tools/devservice/README.md; each returns the decoded JSON."""

    def __init__(self, base_url, timeout=30):
        self.base = base_url.rstrip("/")
        self.timeout = timeout

    def call(self, method, path, body=None, query=None, raw=False, timeout=None):
        url = self.base + path
        if query:
            q = {k: v for k, v in query.items() if v is not None}
            if q:
                url += "?" + urllib.parse.urlencode(q)
        data = None
        headers = {}
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(url, data=data, method=method, headers=headers)
        wait = 0.0
        try:
            wait = float((query or {}).get("wait") or 0)
        except (TypeError, ValueError):
            pass
        try:
            with urllib.request.urlopen(req, timeout=timeout or (self.timeout + wait)) as r:
                content = r.read()
        except urllib.error.HTTPError as e:
            raise AdminError(e.code, e.read().decode("utf-8", "replace")) from None
        if raw:
            return content
        return json.loads(content) if content else {}

    # state and devices
    def state(self):
        return self.call("GET", "/admin/state")

    def pairings(self):
        return self.call("GET", "/admin/pairings")["pairings"]

    def approve(self, pair_key=None, evidence_id=None, config=None):
        b = {}
        if pair_key:
            b["pair_key"] = pair_key
        if evidence_id:
            b["evidence_id"] = evidence_id
        if config is not None:
            b["config"] = config
        return self.call("POST", "/admin/approve", b)

    def create_device(self, config=None, name=None):
        b = {}
        if config is not None:
            b["config"] = config
        if name is not None:
            b["name"] = name
        return self.call("POST", "/admin/devices", b)

    def devices(self):
        return self.call("GET", "/admin/devices")["devices"]

    def device(self, dev):
        return self.call("GET", "/admin/devices/%s" % dev)

    def set_config(self, dev, config, raw=False):
        return self.call("PUT", "/admin/devices/%s/config" % dev, config,
                         {"raw": "1" if raw else None})["config"]

    def patch_config(self, dev, patch, raw=False):
        return self.call("PATCH", "/admin/devices/%s/config" % dev, patch,
                         {"raw": "1" if raw else None})["config"]

    def reboot(self, dev, at=None):
        return self.call("POST", "/admin/devices/%s/reboot" % dev, {"at": at} if at else {})["config"]

    def restart(self, dev, at=None):
        return self.call("POST", "/admin/devices/%s/restart" % dev, {"at": at} if at else {})["config"]

    def set_tunnel(self, dev, enabled=True):
        return self.call("POST", "/admin/devices/%s/tunnel" % dev, {"enabled": enabled})["config"]

    def revoke(self, dev, status=401):
        return self.call("POST", "/admin/devices/%s/revoke" % dev, {"status": status})

    def unrevoke(self, dev):
        return self.call("POST", "/admin/devices/%s/unrevoke" % dev, {})

    # feeds
    def set_feed(self, fid, **body):
        return self.call("PUT", "/admin/feeds/%s" % urllib.parse.quote(fid, safe=""), body)["feed"]

    def feeds(self):
        return self.call("GET", "/admin/feeds")["feeds"]

    def feed(self, fid):
        return self.call("GET", "/admin/feeds/%s" % urllib.parse.quote(fid, safe=""))

    def delete_feed(self, fid):
        return self.call("DELETE", "/admin/feeds/%s" % urllib.parse.quote(fid, safe=""))

    # faults and reachability
    def fault(self, endpoint, count=1, status=None, retry_after=None, delay=None, drop=False,
              reject_reason=None, body=None, truncate_after=None):
        b = {"endpoint": endpoint, "count": count}
        for k, v in (("status", status), ("retry_after", retry_after), ("delay", delay),
                     ("reject_reason", reject_reason), ("body", body),
                     ("truncate_after", truncate_after)):
            if v is not None:
                b[k] = v
        if drop:
            b["drop"] = True
        return self.call("POST", "/admin/faults", b)

    def faults(self):
        return self.call("GET", "/admin/faults")["faults"]

    def clear_faults(self):
        return self.call("DELETE", "/admin/faults")

    def unreachable(self, mode="refuse", which="all"):
        return self.call("POST", "/admin/unreachable", {"mode": mode, "which": which})

    def reachable(self, which="all"):
        return self.call("POST", "/admin/reachable", {"which": which})

    # request log and frames
    def requests(self, endpoint=None, since=None, device=None, wait=None, min=None, bodies=True):
        q = {"endpoint": endpoint, "since": since, "device": device, "wait": wait, "min": min,
             "bodies": None if bodies else "0"}
        return self.call("GET", "/admin/requests", query=q)["requests"]

    def wait_requests(self, endpoint, min=1, since=None, timeout=10, device=None):
        """The matching requests once at least `min` exist; raises AssertionError on time-out."""
        got = self.requests(endpoint=endpoint, since=since, device=device, wait=timeout, min=min)
        if len(got) < min:
            raise AssertionError("expected %d %s requests within %ss, got %d" %
                                 (min, endpoint, timeout, len(got)))
        return got

    def clear_requests(self):
        return self.call("DELETE", "/admin/requests")

    def frames(self, kind=None, device=None, channel=None, feed=None, since=None, wait=None, min=None):
        q = {"kind": kind, "device": device, "channel": channel, "feed": feed, "since": since,
             "wait": wait, "min": min}
        return self.call("GET", "/admin/frames", query=q)["frames"]

    def frame(self, seq):
        return self.call("GET", "/admin/frames/%d" % seq)

    def frame_image(self, seq):
        return self.call("GET", "/admin/frames/%d/image" % seq, raw=True)

    # firmware
    def set_firmware(self, version=None, force_version=None, archive_path=None, archive_bytes=None,
                     match=None, throttle_bps=None):
        b = {"Version": version, "ForceVersion": force_version, "match": match,
             "throttle_bps": throttle_bps}
        if archive_path is not None:
            b["archive_path"] = archive_path
        if archive_bytes is not None:
            b["archive_b64"] = base64.b64encode(archive_bytes).decode()
        return self.call("PUT", "/admin/firmware", b)["offer"]

    def firmware(self):
        return self.call("GET", "/admin/firmware")

    def delete_firmware(self):
        return self.call("DELETE", "/admin/firmware")

    # tunnel
    def tunnel(self, dev, wait=None):
        return self.call("GET", "/admin/devices/%s/tunnel" % dev, query={"wait": wait})

    def tunnel_wait_connected(self, dev, timeout=10):
        t = self.tunnel(dev, wait=timeout)
        if not t["connected"]:
            raise AssertionError("tunnel of %s not connected within %ss" % (dev, timeout))
        return t

    def tunnel_open(self, dev, target, client=None):
        b = {"target": target}
        if client:
            b["client"] = client
        return self.call("POST", "/admin/devices/%s/tunnel/clients" % dev, b)["client"]

    def tunnel_send(self, dev, client, data, target=None, repeat=None, timeout=None):
        b = {"data_b64": base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()}
        if target:
            b["target"] = target
        if repeat:
            b["repeat"] = repeat
        return self.call("POST", "/admin/devices/%s/tunnel/clients/%s/send" % (dev, client), b, timeout=timeout)

    def tunnel_ping(self, dev, wait=5):
        return self.call("POST", "/admin/devices/%s/tunnel/ping" % dev, {"wait": wait}, timeout=self.timeout + wait)

    def tunnel_recv(self, dev, client, wait=5, min=1):
        r = self.call("GET", "/admin/devices/%s/tunnel/clients/%s/recv" % (dev, client),
                      query={"wait": wait, "min": min})
        r["data"] = base64.b64decode(r["data_b64"])
        return r

    def tunnel_close(self, dev, client):
        return self.call("POST", "/admin/devices/%s/tunnel/clients/%s/close" % (dev, client), {})

    def tunnel_raw(self, dev, data, text_frame=False):
        return self.call("POST", "/admin/devices/%s/tunnel/raw" % dev,
                         {"data_b64": base64.b64encode(data).decode(), "text_frame": text_frame})

    def tunnel_messages(self, dev, since=None, wait=None, min=None, type=None):
        return self.call("GET", "/admin/devices/%s/tunnel/messages" % dev,
                         query={"since": since, "wait": wait, "min": min, "type": type})["messages"]

    def tunnel_disconnect(self, dev, code=1000):
        return self.call("POST", "/admin/devices/%s/tunnel/disconnect" % dev, {"code": code})


# ---------------------------------------------------------------------------------------------
# The service process


class DevService:
    def __init__(self, data_dir, args=()):
        self.data = str(data_dir)
        self.args = list(args)
        self.proc = None
        self.info = None
        self.stderr_path = os.path.join(self.data, "devservice.stderr")

    def start(self, ports=None, timeout=60):
        os.makedirs(self.data, exist_ok=True)
        cmd = [PYTHON, DEVSERVICE, "--data", self.data] + self.args
        p = ports or {}
        cmd += ["--port", str(p.get("api", 0)), "--streams-port", str(p.get("streams", 0)),
                "--admin-port", str(p.get("admin", 0))]
        err = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        err.close()
        line = _readline_with_timeout(self.proc.stdout, timeout)
        if not line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("devservice did not start; stderr:\n" + self._stderr_tail())
        self.info = json.loads(line)
        self.api = self.info["api"]
        self.streams = self.info["streams"]
        self.admin_url = self.info["admin"]
        self.ca = self.info["ca"]
        self.admin = AdminClient(self.admin_url)
        watch().service(self)
        return self

    def ports(self):
        return {k: int(urllib.parse.urlparse(self.info[k]).port) for k in ("api", "streams", "admin")}

    def _stderr_tail(self, n=4000):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()[-n:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, timeout=10):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        watch().snapshot_service(self)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode

    def restart(self, same_ports=True):
        ports = self.ports() if same_ports else None
        self.stop()
        return self.start(ports=ports)

    def ssl_context(self):
        return ssl.create_default_context(cafile=self.ca)


def _readline_with_timeout(stream, timeout):
    out = []

    def rd():
        out.append(stream.readline())
    t = threading.Thread(target=rd, daemon=True)
    t.start()
    t.join(timeout)
    return out[0].decode("utf-8", "replace").strip() if out else ""


# ---------------------------------------------------------------------------------------------
# Connectivity probe listener


class ProbeListener:
    """A TCP listener on 127.0.0.1 that accepts and closes connections; counts them."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.accepted = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---------------------------------------------------------------------------------------------
# HTTP CONNECT proxy


# The local service's name that only ConnectProxy resolves (tools/devservice: PROXIED_NAME).
PROXIED_NAME = "devservice.invalid"


class ConnectProxy:
    """A loopback HTTP proxy that only does CONNECT, to loopback targets only, and relays bytes.

    `url` is "http://127.0.0.1:PORT" (give it to the worker as https_proxy / HTTPS_PROXY);
    `connects` lists the "host:port" targets asked for, `headers` the request headers of each.
    The worker never proxies loopback addresses: it reaches the local service through the proxy
    by the name PROXIED_NAME (in the service's certificate), which the proxy takes to 127.0.0.1.
    """

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.connects = []
        self.headers = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = c.recv(4096)
                if not chunk:
                    c.close()
                    return
                head += chunk
            c.settimeout(None)
            text, _, rest = head.partition(b"\r\n\r\n")
            lines = text.decode("latin-1").split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            hdrs = dict(line.split(":", 1) for line in lines[1:] if ":" in line)
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            if method != "CONNECT" or host not in ("127.0.0.1", "localhost", "::1", PROXIED_NAME) or not port.isdigit():
                c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                c.close()
                return
            with self._lock:
                self.connects.append(target)
                self.headers.append({k.strip(): v.strip() for k, v in hdrs.items()})
            try:
                up = socket.create_connection(("127.0.0.1" if host == PROXIED_NAME else host, int(port)), timeout=10)
            except OSError:
                c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                c.close()
                return
            up.settimeout(None)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
            threading.Thread(target=_pipe, args=(up, c), daemon=True).start()
            _pipe(c, up)
        except OSError:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# The worker process


class WorkerProcess:
    """A started program whose standard output and standard error lines are collected.

    journal=True: standard error is a pipe that JOURNAL_STREAM names, as systemd names the
    journal's stream of a service."""

    def __init__(self, cmd, env, cwd=None, pd=None, journal=False):
        self.cmd = cmd
        self.pd = pd
        self.cwd = cwd
        self.lines = []
        self._cond = threading.Condition()
        stderr = subprocess.PIPE
        if journal:
            err_read, stderr = os.pipe()
            st = os.fstat(stderr)
            env = dict(env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        self.proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=stderr)
        err_stream = self.proc.stderr
        if journal:
            os.close(stderr)
            err_stream = os.fdopen(err_read, "rb")
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
                         threading.Thread(target=self._read, args=(err_stream, "err"), daemon=True)]
        for t in self._readers:
            t.start()
        watch().process(self)

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for_line(self, pattern, timeout=10, start=0):
        """The first re.search match in the lines from index `start` on; AssertionError on time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i])
                    if m:
                        self.last_index = i
                        return m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n".join(self.lines[-60:])
                    raise AssertionError("no line matching %r within %ss; last lines:\n%s" %
                                         (pattern, timeout, tail))
                self._cond.wait(min(left, 0.5))

    def wait_for_lines(self, pattern, count, timeout=10):
        """Waits until `count` lines match (re.search); AssertionError on time-out. For lines that
        follow an event the test saw elsewhere: a line logged after the service's answer, or one
        not read from the pipe yet, may come a moment after the service counted the request."""
        deadline = time.monotonic() + timeout
        start = 0
        for _ in range(count):
            self.wait_for_line(pattern, timeout=max(0.0, deadline - time.monotonic()), start=start)
            start = self.last_index + 1

    def count_lines(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for line in self.lines if rx.search(line))

    def wait_exit(self, timeout=40):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("process did not exit within %ss; last lines:\n%s" %
                                 (timeout, "\n".join(self.lines[-40:]))) from None
        for t in self._readers:
            t.join(2)
        return rc

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()

    def stop(self, timeout=40):
        if self.proc.poll() is None:
            self.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self.proc.wait()
        for t in self._readers:
            t.join(2)
        return self.proc.returncode


def worker_env(service, probe, extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZS_") and k.lower() not in (
               "http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_dir")}
    env["ZS_API_URL"] = service.api
    env["ZS_STREAMS_URL"] = service.streams
    env["ZS_PROBE_ADDRESS"] = probe.address
    env["ZS_PROBE_FALLBACK_ADDRESS"] = probe.address
    env["SSL_CERT_FILE"] = service.ca
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


def seed_identity(pd, device_id, token, offline_ping=None):
    """Writes a zs.config into pd that makes the worker start as the paired device device_id;
    offline_ping, when given, is stored as the cached ping answer of the offline fallback."""
    watch().secret(token, "seeded token of " + device_id)
    ident = {"zdId": device_id, "zdToken": token, "provisionedAt": "2026-01-01 00:00:00 +0000 UTC"}
    cfg = {"zdPd": base64.b64encode(json.dumps(ident).encode()).decode(), "zdId": device_id,
           "provisionedAt": "2026-01-01T00:00:00Z"}
    if offline_ping is not None:
        cfg["offlineConfig"] = {"devicePingResponse": offline_ping, "feedInfoResponses": []}
    os.makedirs(os.path.join(pd, "config"), exist_ok=True)
    with open(os.path.join(pd, "config", "zs.config"), "w") as f:
        json.dump(cfg, f)


class WorkerFactory:
    def __init__(self, service, probe, tmp_dir):
        self.service = service
        self.probe = probe
        self.tmp = str(tmp_dir)
        self.started = []

    def start_worker(self, args=(), env=None, pd=None, binary=None, cwd=None, journal=False):
        binary = binary or worker_binary()
        if not os.path.exists(binary):
            raise AssertionError("worker binary missing: %s (build first, or set ZS_BUILD_DIR)" % binary)
        if pd is None:
            pd = os.path.join(self.tmp, "pd-" + uuid.uuid4().hex[:8])
            os.makedirs(pd)
        cmd = [binary, "--pd=" + pd] + list(args)
        w = WorkerProcess(cmd, worker_env(self.service, self.probe, env), cwd=cwd or pd, pd=pd, journal=journal)
        self.started.append(w)
        return w

    def stop_all(self):
        for w in self.started:
            try:
                w.stop(timeout=40)
            except Exception:  # pragma: no cover - best effort at teardown
                w.kill()


# ---------------------------------------------------------------------------------------------
# Fake device: the device side of the REST exchanges, for tests of the service itself


class HttpAnswer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body) if self.body.strip() else {}


class FakeDevice:
    def __init__(self, api, ca, token=None):
        self.api = api.rstrip("/")
        self.ctx = ssl.create_default_context(cafile=ca)
        self.token = token

    def request(self, method, path, query=None, body=None, headers=None, timeout=10):
        url = self.api + path
        if query:
            url += "?" + urllib.parse.urlencode(sorted(query.items()))
        h = dict(headers or {})
        if self.token is not None:
            h["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(url, data=body, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=timeout) as r:
                return HttpAnswer(r.status, dict(r.headers), r.read())
        except urllib.error.HTTPError as e:
            return HttpAnswer(e.code, dict(e.headers), e.read())

    def post_json(self, path, obj, query=None, timeout=10):
        return self.request("POST", path, query, json.dumps(obj).encode("utf-8"),
                            {"Content-Type": "application/json; charset=utf-8"}, timeout)

    def query_provision(self, evidence, name=None):
        body = {"DeviceType": "Station", "ProvisionEvidence": evidence}
        if name:
            body["DeviceDescription"] = {"Name": name}
        return self.post_json("/api/v2/device/query-provision", body)

    def ping(self, ping_type="Notify", body=None, timeout=10):
        q = {"pingType": ping_type} if ping_type else None
        return self.post_json("/api/v2/device/ping", body or {"DeviceStatus": {}}, q, timeout)

    def feed_get(self, feed_id, tag=None):
        q = {"feedId": feed_id}
        if tag is not None:
            q["offlineCaptureRequestIfNotMatchingETag"] = tag
        return self.request("GET", "/api/v2/feed-get", q)

    @staticmethod
    def multipart(data):
        boundary = uuid.uuid4().hex
        body = (b"--" + boundary.encode() + b"\r\n"
                b'Content-Disposition: form-data; name="frameData"; filename="frameData"\r\n'
                b"Content-Type: image/jpeg\r\n\r\n" + data + b"\r\n--" + boundary.encode() + b"--\r\n")
        return body, "multipart/form-data; boundary=" + boundary

    def frame_set(self, data, query, timeout=10):
        body, ctype = self.multipart(data)
        return self.request("POST", "/api/v2/frame-set", query, body, {"Content-Type": ctype}, timeout)

    def preview_set(self, data, query, timeout=10):
        body, ctype = self.multipart(data)
        return self.request("POST", "/api/v2/device/preview-set", query, body,
                            {"Content-Type": ctype}, timeout)

"""The real worker keeps the remote-access tunnel to the local service: bytes of tunnelled client
connections reach a local server on the device side and its answers come back; clients end from
either side; bad input ends the session; disabling, reconnecting and an HTTP CONNECT proxy."""

import os
import socket
import subprocess
import threading
import time

import pytest

import zsfixtures
from zsfixtures import seed_identity

TUNNEL_ON = {"Tunnel": {"EnabledState": "Enabled"}}


class LocalServer:
    """A TCP server on 127.0.0.1 on the device side. mode "http": answers one request and closes;
    mode "hold": keeps each connection open and records what arrived and when it was closed;
    mode "echo": sends back what arrives; mode "stuck": accepts and never reads (small receive
    buffer), as a local service that hangs."""

    def __init__(self, mode="http"):
        self.mode = mode
        self.sock = socket.socket()
        if mode == "stuck":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.target = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.received = b""
        self.accepted = 0
        self.closed_by_peer = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        if self.mode == "stuck":
            self.conns = getattr(self, "conns", []) + [c]  # kept open, never read
            return
        with c:
            while True:
                try:
                    chunk = c.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed_by_peer.set()
                    return
                self.received += chunk
                if self.mode == "echo":
                    c.sendall(chunk)
                if self.mode == "http" and b"\r\n\r\n" in self.received:
                    body = b"hello through the tunnel"
                    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                    return  # closing ends the client on the device side

    def close(self):
        self.sock.close()


@pytest.fixture
def tunnel_device(admin, tmp_path):
    dev = admin.create_device(config=dict(TUNNEL_ON))
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    return dev["device_id"], pd


def init_seen(admin, dev, timeout=5):
    """Whether the service got the opening bytes; they are queued before "Proxy, connected." is
    logged and may reach the service a moment later."""
    deadline = time.monotonic() + timeout
    while not admin.tunnel(dev)["init_seen"] and time.monotonic() < deadline:
        time.sleep(0.05)
    return admin.tunnel(dev)["init_seen"]


def device_messages(admin, dev, client=None, type=None):
    msgs = admin.tunnel_messages(dev, type=type)
    return [m for m in msgs if client is None or m["client"] == client]


def recv_all(admin, dev, client, timeout=10):
    data, closed, target = b"", False, None
    deadline = time.monotonic() + timeout
    while not closed and time.monotonic() < deadline:
        r = admin.tunnel_recv(dev, client, wait=2)
        data += r["data"]
        closed = r["closed"]
        target = r.get("target") or target
    return data, closed


def test_request_through_the_tunnel_and_local_close(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    local = LocalServer("http")
    w = worker_factory.start_worker(pd=pd)
    t = admin.tunnel_wait_connected(dev, timeout=30)
    w.wait_for_line(r"^Proxy, connected\.$", timeout=5)
    assert init_seen(admin, dev)

    client = admin.tunnel_open(dev, local.target, client="c1")
    admin.tunnel_send(dev, client, b"GET / HTTP/1.0\r\n\r\n")
    data, closed = recv_all(admin, dev, client)
    assert data.endswith(b"hello through the tunnel") and data.startswith(b"HTTP/1.0 200 OK")
    assert closed
    assert local.received == b"GET / HTTP/1.0\r\n\r\n"
    w.wait_for_line(r"^Proxy, ta, dial, " + local.target + "$", timeout=5)
    w.wait_for_line(r"^Proxy, ta, read, EOF$", timeout=5)
    data_msgs = device_messages(admin, dev, client, type=0)
    assert data_msgs and all(m["target"] == local.target and m["version"] == 1 for m in data_msgs)
    assert {"target": local.target, "client": "c1"} in admin.tunnel(dev)["closes_from_device"]
    assert t["connected"]
    w.stop()
    local.close()


def test_service_close_ends_the_local_connection_without_answer(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    local = LocalServer("hold")
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    client = admin.tunnel_open(dev, local.target, client="k7")
    admin.tunnel_send(dev, client, b"ping")
    deadline = time.monotonic() + 5
    while local.received != b"ping" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert local.received == b"ping"
    admin.tunnel_close(dev, client)
    assert local.closed_by_peer.wait(5)
    w.wait_for_line(r"^Proxy, ta, reader stop$", timeout=5)
    time.sleep(0.5)
    assert not device_messages(admin, dev, client, type=2)
    assert w.count_lines(r"^Proxy, ta, read, EOF$") == 0
    # A fresh client with the same identifier dials again.
    admin.tunnel_open(dev, local.target, client="k7")
    admin.tunnel_send(dev, client, b"again")
    deadline = time.monotonic() + 5
    while local.accepted < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert local.accepted == 2
    w.stop()


def test_a_stuck_local_service_holds_up_nobody(worker_factory, admin, tunnel_device):
    """16 MiB for a local service that takes nothing: the WebSocket keeps being read, the stuck
    client is ended once at its backlog cap (one connection, one close message, one log line), and
    another client's round trip and a ping's pong are prompt. Prints the figures."""
    dev, pd = tunnel_device
    stuck, echo = LocalServer("stuck"), LocalServer("echo")
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    w.wait_for_line(r"^Proxy, connected\.$", timeout=5)
    admin.tunnel_open(dev, stuck.target, client="stuck")
    admin.tunnel_open(dev, echo.target, client="echo")
    t0 = time.monotonic()
    admin.tunnel_send(dev, "stuck", b"s" * 4096, repeat=4096, timeout=120)
    taken = time.monotonic() - t0
    t0 = time.monotonic()
    admin.tunnel_send(dev, "echo", b"round trip")
    back = admin.tunnel_recv(dev, "echo", wait=20, min=10)
    round_trip = time.monotonic() - t0
    pong = admin.tunnel_ping(dev, wait=20)
    print("\nstuck client: 16 MiB taken in %.2f s; another client's round trip %.1f ms; pong after %s"
          % (taken, round_trip * 1e3, "%.1f ms" % (pong["delay"] * 1e3) if pong["pong"] else "none"))
    assert back["data"] == b"round trip" and not back["closed"]
    assert pong["pong"]
    ended = r"^Proxy, ta, write error, stopping: false, error: client stuck: its backlog would pass 4194304 bytes, \d+ bytes dropped$"
    w.wait_for_line(ended, timeout=5)
    time.sleep(0.5)
    assert w.count_lines(ended) == 1
    assert stuck.accepted == 1
    assert w.count_lines(r"^Proxy, ta, dial, " + stuck.target + "$") == 1
    closes = [c for c in admin.tunnel(dev)["closes_from_device"] if c["client"] == "stuck"]
    assert closes == [{"target": stuck.target, "client": "stuck"}]
    w.stop()
    stuck.close()
    echo.close()


def test_refusing_target_is_retried_on_next_data(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    target = "127.0.0.1:%d" % s.getsockname()[1]
    s.close()  # nothing listens there now
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    client = admin.tunnel_open(dev, target, client="r1")
    admin.tunnel_send(dev, client, b"x")
    w.wait_for_line(r"^Proxy, ta, dial error, .*refused", timeout=5)
    admin.tunnel_send(dev, client, b"y")
    w.wait_for_line(r"^Proxy, ta, dial error, .*refused", timeout=5, start=w.last_index + 1)
    assert w.count_lines(r"^Proxy, ta, dial, " + target + "$") == 2
    time.sleep(0.3)
    assert not device_messages(admin, dev, client)
    w.stop()


def test_bad_version_ends_session_and_worker_reconnects(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    admin.tunnel_raw(dev, b"\x01\x01")  # a keep-alive from the service is ignored
    admin.tunnel_raw(dev, b"\x02\x00" + b"\x00" * 30)
    w.wait_for_line(r"^Proxy, tu, read invalid schmea,  2$", timeout=5)
    w.wait_for_line(r"^Proxy, stop reader$", timeout=5)
    w.wait_for_line(r"^Proxy, tu, stop writer 2$", timeout=10)
    assert w.count_lines(r"^Proxy, tu, read invalid schmea, +1$") == 0
    # The next supervisor pass (10 s pause) dials again.
    deadline = time.monotonic() + 20
    while admin.tunnel(dev)["sessions"] < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert admin.tunnel(dev)["sessions"] == 2
    admin.tunnel_wait_connected(dev, timeout=5)
    w.stop()


def test_short_data_message_ends_session(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    admin.tunnel_raw(dev, b"\x01\x00" + b"\x00" * 29)  # 31 bytes: one short of a data message
    w.wait_for_line(r"^Proxy, tu, read invalid message, type: 0, length: 31$", timeout=5)
    w.wait_for_line(r"^Proxy, stop reader$", timeout=5)
    w.stop()


def test_disabling_closes_session_and_clients(worker_factory, admin, tunnel_device):
    dev, pd = tunnel_device
    local = LocalServer("hold")
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    client = admin.tunnel_open(dev, local.target, client="d1")
    admin.tunnel_send(dev, client, b"hi")
    w.wait_for_line(r"^Proxy, ta, dial, ", timeout=5)
    admin.set_tunnel(dev, enabled=False)
    # One ping (15 s) and one supervisor pause (10 s) at most.
    w.wait_for_line(r"^Proxy, got done$", timeout=35)
    w.wait_for_line(r"^Proxy, tu, client cleanup, 1$", timeout=5)
    w.wait_for_line(r"^Proxy, tu, client cleanup, finished, 0$", timeout=5)
    assert local.closed_by_peer.wait(5)
    deadline = time.monotonic() + 5
    while admin.tunnel(dev)["connected"] and time.monotonic() < deadline:
        time.sleep(0.1)
    t = admin.tunnel(dev)
    assert not t["connected"]
    assert t["ws_close"] and t["ws_close"]["code"] == 1000
    w.stop()


def test_tunnel_through_http_connect_proxy(worker_factory, admin, tunnel_device, connect_proxy, devservice):
    dev, pd = tunnel_device
    local = LocalServer("http")
    port = devservice.streams.rstrip("/").rsplit(":", 1)[1]
    streams = "https://%s:%s" % (zsfixtures.PROXIED_NAME, port)
    w = worker_factory.start_worker(pd=pd, env={"https_proxy": connect_proxy.url, "ZS_STREAMS_URL": streams})
    admin.tunnel_wait_connected(dev, timeout=30)
    assert "%s:%s" % (zsfixtures.PROXIED_NAME, port) in connect_proxy.connects
    client = admin.tunnel_open(dev, local.target)
    admin.tunnel_send(dev, client, b"GET / HTTP/1.0\r\n\r\n")
    data, closed = recv_all(admin, dev, client)
    assert data.endswith(b"hello through the tunnel") and closed
    w.stop()


@pytest.mark.parametrize("no_proxy", ["localhost,127.0.0.1", None], ids=["listed", "loopback"])
def test_no_proxy_bypasses_the_proxy(worker_factory, admin, tunnel_device, connect_proxy, no_proxy):
    # The service on this machine is reached directly: named in NO_PROXY, or just being loopback.
    dev, pd = tunnel_device
    w = worker_factory.start_worker(pd=pd, env={"HTTPS_PROXY": connect_proxy.url, "NO_PROXY": no_proxy})
    admin.tunnel_wait_connected(dev, timeout=30)
    assert connect_proxy.connects == []
    w.stop()


def test_service_restart_makes_the_worker_reconnect(worker_factory, admin, tunnel_device, devservice):
    dev, pd = tunnel_device
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    w.wait_for_line(r"^Proxy, connected\.$", timeout=5)
    first = w.last_index
    devservice.restart(same_ports=True)
    w.wait_for_line(r"^Proxy, tu, read error,  \S", timeout=10, start=first)
    w.wait_for_line(r"^Proxy, tu, stop writer 2$", timeout=10, start=first)
    devservice.admin.tunnel_wait_connected(dev, timeout=30)
    w.wait_for_line(r"^Proxy, connected\.$", timeout=5, start=first + 1)
    assert init_seen(devservice.admin, dev)
    w.stop()


def _thread_sanitizer_build():
    try:
        with open(os.path.join(zsfixtures.build_dir(), "CMakeCache.txt")) as f:
            return "ZS_SANITIZE:STRING=thread" in f.read()
    except OSError:
        return False


@pytest.mark.skipif(_thread_sanitizer_build(),
                    reason="ThreadSanitizer's shadow memory does not fit a 3 GiB address space")
@pytest.mark.skipif(zsfixtures.emulated(),
                    reason="under qemu-user the limit binds qemu itself (its translation cache and the "
                           "guest's whole reserved address space), not the ARM worker it runs")
def test_clients_past_the_bound_are_refused_in_a_small_address_space(worker_factory, admin, tunnel_device):
    """With the address space of the smallest board (a 32-bit ARM board: 3 GiB) far more tunnel
    clients than the bound (64 by default): the ones past it are refused with a close message,
    the admitted ones are served, and the worker keeps running."""
    dev, pd = tunnel_device
    held = LocalServer("hold")
    web = LocalServer("http")
    w = worker_factory.start_worker(pd=pd)
    admin.tunnel_wait_connected(dev, timeout=30)
    w.wait_for_line(r"^Proxy, connected\.$", timeout=5)
    subprocess.run(["prlimit", "--pid", str(w.proc.pid), "--as=%d" % (3 << 30)], check=True)
    n, bound = 400, 64
    for i in range(n):
        admin.tunnel_open(dev, held.target, client="m%d" % i)
        admin.tunnel_send(dev, "m%d" % i, b"x")
    deadline = time.monotonic() + 20
    while len(admin.tunnel(dev)["closes_from_device"]) < n - bound and time.monotonic() < deadline:
        assert w.proc.poll() is None, w.output()[-3000:]
        time.sleep(0.2)
    closes = admin.tunnel(dev)["closes_from_device"]
    assert len(closes) == n - bound, w.output()[-3000:]
    assert {c["client"] for c in closes} == {"m%d" % i for i in range(bound, n)}
    # The admitted clients dial on their own, unordered with the refusals: their connections may
    # reach the held server (its backlog is short) after the last refusal reached the service.
    deadline = time.monotonic() + 20
    while held.accepted < bound and time.monotonic() < deadline:
        time.sleep(0.1)
    assert held.accepted == bound
    refused = r"^Proxy, ta, too many clients, refused, m\d+, Len: 64$"
    w.wait_for_lines(refused, n - bound, timeout=10)
    assert w.count_lines(refused) == n - bound
    # Room again once the service closes an admitted client: a new one is served end to end.
    admin.tunnel_close(dev, "m0")
    w.wait_for_line(r"^Proxy, ta, reader stop$", timeout=5)
    client = admin.tunnel_open(dev, web.target, client="late")
    admin.tunnel_send(dev, client, b"GET / HTTP/1.0\r\n\r\n")
    data, closed = recv_all(admin, dev, client)
    assert data.endswith(b"hello through the tunnel") and closed
    assert w.proc.poll() is None
    assert w.count_lines(r"Panic") == 0
    w.stop()
    held.close()
    web.close()


def test_not_provisioned_never_dials(worker_factory, admin, tmp_path):
    w = worker_factory.start_worker()
    w.wait_for_line(r"^Query device provision", timeout=30)
    time.sleep(1)
    assert w.count_lines(r"^Proxy, dial") == 0
    assert not any(r for r in admin.requests(endpoint="tunnel"))
    w.stop()

"""The real worker against the local service: pairing, identity in zs.config, rejected tokens,
signal stop, unknown arguments and the offline fallback."""

import base64
import json
import os
import stat
import subprocess

import pytest

import zsfixtures
from zsfixtures import seed_identity


def read_config(pd):
    with open(os.path.join(pd, "config", "zs.config")) as f:
        return json.load(f)


def identity_of(cfg):
    return json.loads(base64.b64decode(cfg["zdPd"]))


def test_new_device_pairs_and_pings_with_its_token_at_once(worker_factory, admin):
    w = worker_factory.start_worker()
    m = w.wait_for_line(r"Device not provisioned, provision it here : (\S+)", timeout=15)
    pairing = admin.pairings()[0]
    assert m.group(1) == pairing["pair_url"]
    dev = admin.approve(pair_key=pairing["pair_key"])
    w.wait_for_line(r"Device provisioned, ZDID: " + dev["device_id"], timeout=25)
    # The first ping follows the pairing answer at once, not after the 15 s wait.
    ping = admin.wait_requests("ping", min=1, timeout=5, device=dev["device_id"])[0]
    provision = admin.requests(endpoint="query-provision")
    assert ping["seq"] > provision[-1]["seq"]
    assert ping["headers"].get("Authorization") == "Bearer " + dev["token"]
    assert ping["query"].get("pingType") == "Notify"
    cfg = read_config(w.pd)
    ident = identity_of(cfg)
    assert ident["zdId"] == dev["device_id"] and ident["zdToken"] == dev["token"]
    assert "zdToken" not in cfg
    mode = stat.S_IMODE(os.stat(os.path.join(w.pd, "config", "zs.config")).st_mode)
    assert mode == 0o600
    assert dev["token"] not in w.output(), "the token never reaches the log"


def test_sigterm_stops_with_status_0(worker_factory, admin):
    w = worker_factory.start_worker()
    w.wait_for_line(r"Query device provision\.\.", timeout=15)
    w.terminate()
    rc = w.wait_exit(timeout=15)
    assert rc == 0
    out = w.output()
    assert "Stopping worker on request.." in out
    assert "Query stopped." in out
    assert ", Stopped. ExitCode: 0" in out


def test_sigterm_during_the_late_update_check_stops_with_status_0(worker_factory, admin, tmp_path):
    # A directive without a check time makes the worker check for an update before the driver
    # starts; the service holds that check back, so the signal arrives while it runs.
    pd = str(tmp_path / "pd-late")
    os.makedirs(os.path.join(pd, "config"))
    with open(os.path.join(pd, "config", "zs.version.config"), "w") as f:
        json.dump({"version": "1.0.0"}, f)
    admin.fault("firmware", count=1, delay=4)
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Late update check detected, forcing update check\.\.$", timeout=15)
    w.terminate()
    rc = w.wait_exit(timeout=20)
    out = w.output()
    assert rc == 0, out
    assert "Stopping worker on request.." in out
    assert ", Stopped. ExitCode: 0" in out
    assert "Query device provision.." not in out, "the driver does not start after the stop"


def test_unknown_argument_is_reported_and_ignored(worker_factory):
    w = worker_factory.start_worker(args=["--selfrespawn", "--localhttpcreds=admin:hunter2",
                                          "--localhttpcred=wk-pw-2"])
    w.wait_for_line(r"^unknown argument --selfrespawn$", timeout=10)
    w.wait_for_line(r"^unknown argument --localhttpcred=\*\*\*$", timeout=10)
    m = w.wait_for_line(r", Started\. '(.*)'", timeout=10)
    assert "--localhttpcreds=***" in m.group(1)
    assert "hunter2" not in w.output()
    w.wait_for_line(r"Query device provision\.\.", timeout=15)


def test_secret_option_value_starting_with_a_dash_is_masked(worker_factory, admin):
    # The memory log reaches the service with the provisioning query; the leak watch searches it,
    # the console and every log file for the value.
    w = worker_factory.start_worker(args=["--localhttpcreds", "-wk-pw-3"])
    m = w.wait_for_line(r", Started\. '(.*)'", timeout=10)
    assert "--localhttpcreds ***" in m.group(1), m.group(0)
    admin.wait_requests("query-provision", timeout=20)  # the memory log reached the service


def test_start_removes_the_temporaries_of_killed_writes(worker_factory, tmp_path):
    # A worker killed while it rewrote its files leaves their temporaries; the next start removes
    # them in every folder it writes: its configuration folder and the update folders beside its
    # own version folder.
    inst = tmp_path / "inst"
    cwd = inst / "v" / "1_0_820"
    cwd.mkdir(parents=True)
    pd = tmp_path / "pd-temps"
    (pd / "config").mkdir(parents=True)
    (inst / "v" / "1_0_900").mkdir()
    stale = [pd / "config" / ".zs.version.config.AbCdEf.tmp", pd / "config" / ".zs.requests.GhIjKl.tmp",
             pd / "config" / ".zs.config.MnOpQr.tmp", inst / "v" / "1_0_900" / ".update.config.StUvWx.tmp",
             inst / "v" / "1_0_900" / "lib" / "helper.zspart"]
    kept = [inst / "v" / "1_0_900" / "zindorstationworker", pd / "config" / "notes.tmp"]
    (inst / "v" / "1_0_900" / "lib").mkdir()
    for f in stale + kept:
        f.write_text("left behind")
    w = worker_factory.start_worker(pd=str(pd), cwd=str(cwd))
    w.wait_for_line(r"Query device provision\.\.", timeout=15)
    for f in stale:
        assert not f.exists(), f
        assert "Del tmp file, Size: 11, " in w.output()
    for f in kept:
        assert f.exists(), f
    w.stop()


def test_unreachable_service_falls_back_to_the_cached_configuration(worker_factory, admin, tmp_path):
    dev = admin.create_device(config={"Cameras": []})
    cached = {"Device": {"Prop": {"Id": dev["device_id"]}, "Config": {"Cameras": []}}}
    pd = str(tmp_path / "pd-offline")
    seed_identity(pd, dev["device_id"], dev["token"], offline_ping=cached)
    # A status the client does not retry: the cycle goes offline at once.
    admin.fault("ping", count=1, status=404)
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"Device ping notify error, SC: 404, Err: ", timeout=15)
    w.wait_for_line(r"^Offline, config used\.$", timeout=5)


@pytest.mark.long_running
def test_revoked_token_resets_identity_and_returns_to_provisioning(worker_factory, admin, tmp_path):
    dev = admin.create_device(config={"Cameras": []})
    pd = str(tmp_path / "pd-revoked")
    seed_identity(pd, dev["device_id"], dev["token"])
    admin.revoke(dev["device_id"], status=401)
    w = worker_factory.start_worker(pd=pd)
    # Rejections are retried after 15, 30 and 45 s; the fourth resets the identity.
    w.wait_for_line(r"Unauthenticated, will reset identity\. Attempt: 0", timeout=15)
    w.wait_for_line(r"^Unauthenticated, resetting identity\.$", timeout=110)
    w.wait_for_line(r"Query device provision\.\.", timeout=10, start=w.last_index)
    ident = identity_of(read_config(pd))
    assert ident.get("zdIdLost") == dev["device_id"]
    assert ident.get("zdTokenLost") == dev["token"]
    assert "zdId" not in ident and "zdToken" not in ident


def test_undecodable_ping_answer_is_logged_as_a_short_masked_excerpt(worker_factory, admin, leak_watch, tmp_path):
    dev = admin.create_device(config={"Cameras": []})
    pd = str(tmp_path / "pd-undecodable")
    seed_identity(pd, dev["device_id"], dev["token"])
    secrets = ["adm-pw-func-1", "cam-pw-func-2"]
    for v in secrets:
        leak_watch.secret(v)
    # A 200 answer of 15 MB that does not decode ("State" is a text), carrying both passwords.
    body = {"Device": {"Config": {"Device": {"AdminPassword": secrets[0]},
                                  "Cameras": [{"Channel": "c1", "SourceConfig": {"Network_Password": secrets[1]}}]}},
            "Pad": "x" * (15 << 20), "State": 5}
    admin.fault("ping", count=1, status=200, body=body)
    w = worker_factory.start_worker(pd=pd)
    m = w.wait_for_line(r"Device ping notify error, SC: 200, Err: (.*)", timeout=30)
    err = m.group(1)
    assert 'Error = \'JSON key "State": expected text, got an integer\'' in err, err[:2000]
    assert '"AdminPassword": "***"' in err and err.endswith(" bytes)'"), err[:2000]
    # The next ping carries the memory log (with that line) to the service; the leak check of
    # this test then reads it there.
    admin.wait_requests("ping", min=2, timeout=40, device=dev["device_id"])
    logs = [r["body"]["DeviceStatus"]["Log"] for r in admin.requests(endpoint="ping")
            if (r.get("body") or {}).get("DeviceStatus", {}).get("Log")]
    assert any("Device ping notify error, SC: 200" in t for t in logs)
    assert max(len(line) for line in w.lines) < 4096


def test_secrets_the_worker_holds_are_masked_under_any_key(worker_factory, admin, leak_watch, tmp_path):
    # The worker applies a configuration with an admin and a camera password; a later answer that
    # does not decode carries them, the device token and the --localhttpcreds password under keys
    # that name no credential. Its excerpt masks each of them.
    admin_pw, cam_pw, local_pw = "adm-pw-held-1", "cam-pw-held-2", "lhc-pw-held-3"
    dev = admin.create_device(config={
        "Device": {"AdminPassword": admin_pw},
        "Cameras": [{"Channel": "c1", "State": "Disabled",
                     "SourceConfig": {"SourceType": "Network", "Network_Uri": "http://127.0.0.1:9/snap.jpg",
                                      "Network_Username": "cam", "Network_Password": cam_pw}}]})
    for v in (admin_pw, cam_pw, local_pw):
        leak_watch.secret(v)
    pd = str(tmp_path / "pd-held")
    seed_identity(pd, dev["device_id"], dev["token"])
    w = worker_factory.start_worker(pd=pd, args=["--localhttpcreds", "admin:" + local_pw])
    admin.wait_requests("ping", min=1, timeout=30, device=dev["device_id"])
    body = {"Device": {"Name": admin_pw, "Description": "camera " + cam_pw, "Note": [dev["token"], local_pw],
                       "Config": 5}}
    admin.fault("ping", count=1, status=200, body=body)
    m = w.wait_for_line(r"Device ping notify error, SC: 200, Err: (.*)", timeout=40)
    err = m.group(1)
    assert '"Name": "***"' in err, err[:2000]
    assert '"Description": "camera ***"' in err, err[:2000]
    # The next ping carries the memory log with that line to the service, where the leak watch
    # reads it.
    seq = admin.requests(endpoint="ping")[-1]["seq"]
    admin.wait_requests("ping", min=1, since=seq, timeout=40, device=dev["device_id"])


def test_the_worker_runs_on_jemalloc_with_its_own_settings():
    # stats_print makes jemalloc print its options at exit; the rest comes from the program.
    env = dict(os.environ, MALLOC_CONF="stats_print:true")
    r = subprocess.run([zsfixtures.worker_binary(), "--help"], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    out = r.stdout + r.stderr
    for option in ("opt.narenas: 1", "opt.tcache: false", "opt.dirty_decay_ms: 5000", "opt.muzzy_decay_ms: 0"):
        assert option in out, "%s missing from jemalloc's statistics:\n%s" % (option, out[-2000:])

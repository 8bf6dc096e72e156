"""The station keeps its schedule while something else takes long: an update download at start."""

import json
import os
import time

from test_frames import jpeg_camera
from zsfixtures import seed_identity


def test_a_slow_update_download_at_start_does_not_hold_the_station_back(worker_factory, admin, tmp_path):
    """The worker starts late for its update check and the offered archive trickles in (1.6 MB at
    4 KiB/s, over six minutes): the station pings, pairs its channel and captures meanwhile."""
    admin.set_firmware(version="9.9.9", archive_bytes=bytes(1600 * 1024), throttle_bps=4096)
    admin.set_feed("feed-upd", request={"Accept_Interval": "PT10S", "IsActive": True})
    dev = admin.create_device(config={"Cameras": [jpeg_camera("1", "feed-upd")]})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    # A directive without a check time: the update check at start is late.
    with open(os.path.join(pd, "config", "zs.version.config"), "w") as f:
        json.dump({"version": "1.0.0"}, f)
    started = time.monotonic()
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Late update check detected, forcing update check\.\.$", timeout=15)
    w.wait_for_line(r"^Update, new, ", timeout=15)
    frames = admin.frames(kind="frame", device=dev["device_id"], wait=90, min=1)
    took = time.monotonic() - started
    print("\nfirst frame %.1f s after the start, download under way: %s" % (
        took, admin.firmware()["downloads"] >= 1))
    assert frames, "no frame within 90 s of the start:\n" + w.output()[-3000:]
    assert took <= 90
    assert w.count_lines(r"^Update still under way, the station starts meanwhile; it installs when done\.$") == 1
    assert not w.count_lines(r"^Update, installed\.$")
    # A stop ends the download at once; the station exits in order.
    w.terminate()
    assert w.wait_exit(timeout=30) == 0
    assert ", Stopped. ExitCode: 0" in w.output()

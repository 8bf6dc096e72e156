"""Test-frame mode of the real worker: both grabs go through the capture dispatcher to gphoto2
(the fake program first on PATH, or the real one, which finds no camera here)."""

import os
import shutil

import pytest

FAKE_GPHOTO2 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "gphoto2")
CAPTURE_ARGS = ["--force-overwrite", "--filename=./output/output.%C", "--capture-image-and-download"]


def fake_gphoto2_env(state_dir):
    return {"PATH": os.path.abspath(FAKE_GPHOTO2) + os.pathsep + os.environ.get("PATH", ""),
            "FAKE_GPHOTO2_DIR": str(state_dir)}


def end_test_frame_mode(w):
    # Test-frame mode sleeps 20 s after its grabs and only then ends (a stop signal does not cut
    # the sleep short); nothing is left to see by then.
    w.kill()


def recorded_args(state_dir, n):
    with open(os.path.join(state_dir, "call-%d.args" % n), "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def test_test_frames_are_captured_through_gphoto2(worker_factory, tmp_path):
    state = tmp_path / "gphoto2"
    state.mkdir()
    frame = b"\xff\xd8" + bytes(range(256)) * 12 + b"\xff\xd9"  # above the 2000-byte mark
    (state / "reply-default.jpeg").write_bytes(frame)
    (state / "reply-default.output").write_text("New file is in location /capt0000.jpg\n")
    w = worker_factory.start_worker(args=["--testframe"], env=fake_gphoto2_env(state))
    w.wait_for_line(r"Testing frame grab with defaults\.\.", timeout=20)
    w.wait_for_line(r"^.*Got possible image data with ptz, byteCount: %d$" % len(frame), timeout=20)
    w.wait_for_line(r"^.*Got possible image data, byteCount: %d$" % len(frame), timeout=20)
    end_test_frame_mode(w)
    assert (state / "calls").read_text().strip() == "2"
    for n in (1, 2):
        assert recorded_args(state, n) == CAPTURE_ARGS
    # The JPEG is read and removed; the run leaves no raw file behind it.
    assert not os.path.exists(os.path.join(w.pd, "output", "output.jpg"))


def test_test_frame_failure_is_logged_with_the_gphoto2_error(worker_factory, tmp_path):
    state = tmp_path / "gphoto2"
    state.mkdir()
    (state / "reply-default.output").write_text("*** Error: No camera found. ***\n")
    (state / "reply-default.exit").write_text("1")
    w = worker_factory.start_worker(args=["--testframe"], env=fake_gphoto2_env(state))
    w.wait_for_line(r"gphoto2 capture error, CaptureMethod: Auto, SourceError: CameraNotFound, Attempt: 1, "
                    r"ExitCode: 1, Err: gphoto2 exit code error, ExitCode: 1", timeout=20)
    w.wait_for_line(r"Error getting image with ptz, gphoto2 exit code error, ExitCode: 1$", timeout=20)
    w.wait_for_line(r"Error getting image with, gphoto2 exit code error, ExitCode: 1$", timeout=20)
    end_test_frame_mode(w)
    # No camera: no slower method is tried.
    assert "Attempting CaptureMethod" not in w.output()
    assert (state / "calls").read_text().strip() == "2"


@pytest.mark.skipif(shutil.which("gphoto2") is None, reason="gphoto2 is not installed")
def test_real_gphoto2_without_camera(worker_factory):
    w = worker_factory.start_worker(args=["--testframe"])
    w.wait_for_line(r"SourceError: CameraNotFound, Attempt: 1", timeout=30)
    w.wait_for_line(r"Error getting image with, ", timeout=30)
    end_test_frame_mode(w)
    assert "Attempting CaptureMethod" not in w.output()

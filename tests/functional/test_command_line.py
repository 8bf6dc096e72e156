"""What both programs say about themselves: --version and --help answer at once with status 0 and
start or create nothing; the help gives each option one line of meaning, in the same words for the
options the two programs share."""

import os
import re
import subprocess

import pytest

import zsfixtures

LOOPBACK_ENV = {
    "ZS_API_URL": "https://127.0.0.1:9",
    "ZS_STREAMS_URL": "https://127.0.0.1:9",
    "ZS_PROBE_ADDRESS": "127.0.0.1:9",
    "ZS_PROBE_FALLBACK_ADDRESS": "127.0.0.1:9",
}
PROGRAMS = {"zindorstationworker": zsfixtures.worker_binary, "zindorstation": zsfixtures.runner_binary}
# The worker's options that it accepts and does not use.
WORKER_UNUSED = {"config", "upgradezsr", "zsrversion", "norespawn", "log", "localhttpcreds"}


def run(program, args, cwd, timeout=10):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZS_")}
    env.update(LOOPBACK_ENV)
    return subprocess.run([PROGRAMS[program]()] + list(args), cwd=str(cwd), env=env, capture_output=True,
                          text=True, timeout=timeout)


def tree(root):
    return sorted(os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files)


@pytest.fixture
def deep_cwd(tmp_path):
    """A working folder two levels down, so that the worker's default data folder (../../pd) and the
    runner's (./pd) both lie inside tmp_path."""
    cwd = tmp_path / "v" / "1_0_820"
    cwd.mkdir(parents=True)
    return cwd


def meanings(help_text):
    """{option: meaning} from the "Options:" lines of a help text."""
    out = {}
    for line in help_text.split("Options:\n", 1)[1].splitlines():
        m = re.match(r"^  --([a-z]+)(?:, -h)?(?: [A-Z]+)?\s{2,}(\S.*)$", line)
        assert m, "an option line without its meaning: %r" % line
        out[m.group(1)] = m.group(2)
    return out


VERSION_LINE = r"%s \(zrzsnx_\d+-\d+-\d+_[a-z]+_[a-z0-9]+_[a-z]+\) \d+\.\d+\.\d+\n"
NOT_RUNNING = r"Worker: not running\nData folder: /.*\n"


@pytest.mark.parametrize("program", sorted(PROGRAMS))
@pytest.mark.parametrize("args, status, answer", [
    (["--version"], 0, VERSION_LINE),
    (["--pd=./elsewhere", "--version"], 0, VERSION_LINE),
    (["--version", "--log"], 0, VERSION_LINE),
    # --status without a worker on the data folder: the LSB "not running".
    (["--status"], 3, NOT_RUNNING),
    (["--pd=./nowhere", "--status"], 3, NOT_RUNNING),
    (["--status", "--json"], 3, r'\{.*"running":false.*\}\n'),
])
def test_version_and_status_answer_at_once_and_start_nothing(program, args, status, answer, tmp_path, deep_cwd):
    before = tree(tmp_path)
    r = run(program, args, deep_cwd)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert re.fullmatch(answer.replace("%s", program), r.stdout), r.stdout
    assert r.stderr == "", "nothing is logged: nothing started"
    assert tree(tmp_path) == before, "nothing created"
    if "--version" in args:
        package, version = re.match(r"\S+ \((\S+)\) (\S+)", r.stdout).groups()
        assert package.split("_")[1] == version.replace(".", "-")


def test_help_gives_each_option_its_meaning_in_shared_words(tmp_path, deep_cwd):
    before = tree(tmp_path)
    helps = {}
    for program in PROGRAMS:
        r = run(program, ["--help"], deep_cwd)
        assert r.returncode == 0 and r.stderr == "", (r.stdout, r.stderr)
        usage = re.findall(r"\[--([a-z]+)", r.stdout.splitlines()[0])
        helps[program] = meanings(r.stdout)
        assert list(helps[program]) == usage + ["help"], "one line per option of the usage line"
    assert tree(tmp_path) == before

    worker, runner = helps["zindorstationworker"], helps["zindorstation"]
    assert {o for o, m in worker.items() if m.startswith("accepted, not used")} == WORKER_UNUSED
    for option in ("status", "json", "version", "help", "platform", "config"):
        assert worker[option] == runner[option], option
    # The data folder reads the same apart from each program's default.
    assert worker["pd"] == runner["pd"].replace("(default: ./pd)", "(default: ../../pd)")
    assert set(runner) - set(worker) == set() and set(worker) - set(runner) == {"zsrversion", "localhttpcreds"}
    for option in ("nu", "testframe", "disabledevicereboot"):
        assert runner[option] == "passed on to the worker" and worker[option] != runner[option]
    assert "3" in worker["status"] and "0" in worker["status"]


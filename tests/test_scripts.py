"""The project's own scripts: a failing step stops them, and they name it."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from harness.processes import REPO_ROOT, Completed, run_program

CONSTRAINTS = REPO_ROOT / "constraints.txt"

needs_bash_on_linux = pytest.mark.skipif(
    shutil.which("bash") is None or not sys.platform.startswith("linux"),
    reason="the scripts are bash scripts for Linux",
)


def pip_reaching_only(index: Path, wheels: Path) -> dict[str, str]:
    """pip's settings that reach only the index and the folder of wheels given:
    none of pip's configuration files (which name this machine's indexes) is read."""
    return {
        "PIP_CONFIG_FILE": os.devnull,
        "PIP_INDEX_URL": index.as_uri(),
        "PIP_FIND_LINKS": str(wheels),
    }


def build_tools_only(folder: Path) -> None:
    """A folder of wheels holding pip and the build tools at their pinned
    versions, and none of the test tools."""
    subprocess.run(
        [
            *(sys.executable, "-m", "pip", "--disable-pip-version-check", "download"),
            *("--quiet", "--dest", str(folder), "--constraint", str(CONSTRAINTS)),
            *("pip", "scikit-build-core", "cmake", "ninja"),
        ],
        check=True,
        capture_output=True,
        timeout=600,
    )
    assert not list(folder.glob("pytest-*")), sorted(path.name for path in folder.iterdir())


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("index_holds", "failing_step"),
    [
        pytest.param("nothing", "installing pip at its pinned version", id="unreachable-index"),
        pytest.param(
            "the build tools only",
            "installing mossgrove and the test tools",
            id="no-test-tools",
        ),
    ],
)
def test_a_failing_install_stops_the_test_environment_naming_its_step(
    tmp_path: Path, index_holds: str, failing_step: str
) -> None:
    empty_index = tmp_path / "empty-index"
    empty_index.mkdir()
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    if index_holds == "the build tools only":
        build_tools_only(wheels)
    venv = tmp_path / "venv"
    done = run_program(
        ["bash", str(REPO_ROOT / "scripts" / "make_test_venv.sh"), sys.executable, str(venv)],
        cwd=tmp_path,
        env=pip_reaching_only(empty_index, wheels),
        timeout=900,
    )
    output = f"{done.stdout}\n{done.stderr}"
    assert done.returncode != 0, output
    assert f"==> make_test_venv: FAILED (exit {done.returncode}) in step: {failing_step}" in (
        done.stderr
    ), output
    assert "is ready" not in done.stdout, output
    # The install that failed is the one the step names: the test tools never arrived.
    assert not (venv / "bin" / "pytest").exists()


# Fakes of dpkg and apt for a machine that has python3.11 with its venv and
# libpython3.11-stdlib at one version, gdb from another source, and the
# configuration files of a removed python3.11-doc.
FAKE_DPKG_QUERY = r"""#!/bin/sh
case "$2" in
*Status-Abbrev*)
    printf '%s\n' 'ii |python3.11|python3.11' 'ii |python3.11|python3.11-venv' \
        'ii |python3.11|libpython3.11-stdlib:amd64' 'ii |gdb|gdb' 'rc |python3.11|python3.11-doc' ;;
*)
    case "$3" in
    python3.11|python3.11-venv|libpython3.11-stdlib|gdb) printf 'install ok installed' ;;
    *) exit 1 ;;
    esac ;;
esac
"""
FAKE_APT_CACHE = r"""#!/bin/sh
package=$3
echo "Package: ${package%/*}"
case "$package" in python3.11-dbg*) echo "Source: python3.11 (3.11.2-6)" ;; esac
"""
FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >> "$APT_GET_LOG"
[ "$1" != install ] || [ -z "${APT_GET_FAILS:-}" ] || exit 100
"""


def fake_apt_machine(folder: Path) -> dict[str, str]:
    """The environment of a shell whose dpkg-query, apt-cache and apt-get are
    the fakes above; apt-get writes its arguments to APT_GET_LOG."""
    bin_folder = folder / "bin"
    bin_folder.mkdir()
    for name, text in [
        ("dpkg-query", FAKE_DPKG_QUERY),
        ("apt-cache", FAKE_APT_CACHE),
        ("apt-get", FAKE_APT_GET),
    ]:
        (bin_folder / name).write_text(text)
        (bin_folder / name).chmod(0o755)
    return {
        "PATH": f"{bin_folder}{os.pathsep}{os.environ['PATH']}",
        "APT_GET_LOG": str(folder / "apt-get.log"),
    }


def run_with_common_helpers(folder: Path, commands: str, env: dict[str, str]) -> Completed:
    script = folder / "install.sh"
    script.write_text(f'set -euo pipefail\n. "{REPO_ROOT / "scripts" / "common.sh"}"\n{commands}\n')
    return run_program(["bash", str(script)], cwd=folder, env=env, timeout=60)


@needs_bash_on_linux
def test_an_apt_install_upgrades_the_installed_siblings_and_never_removes(
    tmp_path: Path,
) -> None:
    env = fake_apt_machine(tmp_path)
    done = run_with_common_helpers(
        tmp_path,
        "apt_install python3.11-dbg gdb\npackages_with_siblings /bookworm python3.11-dbg\n"
        'echo "suite request: ${request[*]}"',
        env,
    )
    assert done.returncode == 0, done.stderr
    calls = Path(env["APT_GET_LOG"]).read_text().splitlines()
    # gdb is installed: only python3.11-dbg is asked for, with the packages
    # of its source that the machine has, so that apt upgrades them with it.
    assert calls == [
        "update -qq",
        "install -y -qq --no-remove python3.11-dbg python3.11 python3.11-venv "
        "libpython3.11-stdlib:amd64",
    ]
    assert (
        "suite request: python3.11-dbg/bookworm python3.11/bookworm python3.11-venv/bookworm "
        "libpython3.11-stdlib:amd64/bookworm"
    ) in done.stdout


@needs_bash_on_linux
def test_a_refused_apt_install_stops_the_script_naming_its_step(tmp_path: Path) -> None:
    env = fake_apt_machine(tmp_path) | {"APT_GET_FAILS": "1"}
    done = run_with_common_helpers(tmp_path, "apt_install python3.11-dbg\necho went on", env)
    assert done.returncode == 100, done.stdout
    assert "FAILED (exit 100) in step: installing python3.11-dbg with apt" in done.stderr
    assert "went on" not in done.stdout


@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="the Windows cross builds are configured on Linux"
)
@pytest.mark.parametrize("preset", ["windows-x86_64", "windows-i686"])
def test_a_windows_preset_without_its_interpreter_fails_at_once_naming_it(
    tmp_path: Path, preset: str
) -> None:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent))
    if cmake is None:
        pytest.skip("no cmake beside the test environment's interpreter")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment.pop("MOSSGROVE_WINDOWS_PYTHON", None)
    done = subprocess.run(
        [cmake, "--preset", preset, "-B", str(tmp_path / "build")],
        cwd=REPO_ROOT,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode != 0
    assert "No Windows interpreter named for this cross build" in done.stderr, done.stderr
    assert "MOSSGROVE_WINDOWS_PYTHON" in done.stderr
    # Stopped before any compiler was looked for.
    assert "Check for working CXX compiler" not in done.stdout


@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="the stand-in interpreter is a shell script"
)
@pytest.mark.parametrize("release", ["3.10.14", "3.16.0"], ids=["below", "above"])
def test_cmake_refuses_an_interpreter_outside_the_range_in_one_line(
    tmp_path: Path, release: str
) -> None:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent))
    if cmake is None:
        pytest.skip("no cmake beside the test environment's interpreter")
    with (REPO_ROOT / "pyproject.toml").open("rb") as file:
        admitted = tomllib.load(file)["project"]["requires-python"]
    python = write_program(tmp_path / "python", f"#!/bin/sh\necho {release}\n")
    done = run_program(
        [
            cmake,
            "-S",
            str(REPO_ROOT),
            "-B",
            str(tmp_path / "build"),
            f"-DPython_EXECUTABLE={python}",
        ],
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode != 0
    named = [line for line in done.stderr.splitlines() if "mossgrove builds for" in line]
    assert named == [
        f"   mossgrove builds for CPython {admitted} (pyproject.toml's requires-python): "
        f"{python} is CPython {release}"
    ], done.stderr
    # Stopped before FindPython asked the interpreter anything.
    assert "FindPython" not in done.stderr, done.stderr


def release_checkout(folder: Path, changelog: str) -> None:
    """A git checkout holding the release check, its helpers, a pyproject.toml
    of version 1.2.3 and the given CHANGELOG.md, all committed."""
    (folder / "scripts" / "windows").mkdir(parents=True)
    for script in ("check_release.sh", "check_dist.py", "common.sh", "windows/stage.sh"):
        shutil.copy(REPO_ROOT / "scripts" / script, folder / "scripts" / script)
    (folder / "constraints.txt").write_text("")
    (folder / "pyproject.toml").write_text('[project]\nname = "mossgrove"\nversion = "1.2.3"\n')
    (folder / "CHANGELOG.md").write_text(changelog)
    for command in (
        ["git", "init", "-q"],
        ["git", "add", "-A"],
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "release"],
    ):
        subprocess.run(command, cwd=folder, check=True, capture_output=True)


def shell_list(commands: str, array: str) -> list[str]:
    """The items of a bash array that the scripts' own commands set."""
    return subprocess.run(
        ["bash", "-c", f'{commands} && echo "${{{array}[*]}}"'],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()


RELEASED = "# Changelog\n\n## 1.2.3 (2026-12-19)\n\n- A change.\n"


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("changelog", "after_commit", "failing_step", "reason"),
    [
        pytest.param(
            "# Changelog\n\n## Unreleased (1.2.3)\n\n- A change.\n",
            [],
            "checking CHANGELOG.md's section for 1.2.3",
            "no section '## 1.2.3 (YYYY-MM-DD)'",
            id="unreleased-changelog",
        ),
        pytest.param(
            RELEASED + "\n## Unreleased\n",
            [],
            "checking CHANGELOG.md's section for 1.2.3",
            "still has an Unreleased section",
            id="unreleased-section-left",
        ),
        pytest.param(
            RELEASED,
            [["git", "tag", "v1.2.3"]],
            "reading the version from pyproject.toml",
            "the tag v1.2.3 exists already",
            id="tagged-already",
        ),
        pytest.param(
            RELEASED,
            [["touch", "stray.txt"]],
            "checking that the work tree is clean",
            "?? stray.txt",
            id="untracked-file",
        ),
    ],
)
def test_the_release_check_stops_at_the_precondition_that_fails(
    tmp_path: Path, changelog: str, after_commit: list[list[str]], failing_step: str, reason: str
) -> None:
    release_checkout(tmp_path, changelog)
    for command in after_commit:
        subprocess.run(command, cwd=tmp_path, check=True, capture_output=True)
    done = run_program(["bash", "scripts/check_release.sh"], cwd=tmp_path, timeout=60)
    assert done.returncode != 0
    assert reason in done.stderr, done.stderr
    assert f"FAILED (exit 1) in step: {failing_step}" in done.stderr
    assert "build_wheels" not in done.stdout


@needs_bash_on_linux
def test_the_release_check_reads_dist_and_names_each_file_missing(tmp_path: Path) -> None:
    """Every precondition met but dist/ empty: the check stops at dist/, naming
    each file the release lacks, and builds nothing itself."""
    release_checkout(tmp_path, RELEASED)
    (tmp_path / ".gitignore").write_text("dist/\n.venv-release/\n")
    for command in (
        ["git", "add", "-A"],
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "ignore"],
    ):
        subprocess.run(command, cwd=tmp_path, check=True, capture_output=True)
    (tmp_path / "dist").mkdir()
    shutil.copy(CONSTRAINTS, tmp_path / "constraints.txt")
    subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "pins"],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    done = run_program(["bash", "scripts/check_release.sh"], cwd=tmp_path, timeout=600)
    assert done.returncode != 0
    assert "FAILED (exit 1) in step: checking every file in dist/" in done.stderr, done.stderr
    missing = sorted(
        line.split(":")[0] for line in done.stderr.splitlines() if ": missing: " in line
    )
    supported = shell_list(". scripts/common.sh", "supported_pythons")
    windows = shell_list(". scripts/windows/stage.sh && buildable_versions", "buildable")
    assert windows and set(windows) <= set(supported)
    expected = [
        f"dist/mossgrove-1.2.3-cp{tag}-cp{tag}-{platform}.whl"
        for minor in supported
        for tag in [minor.replace(".", "")]
        for platform in ("*manylinux_2_17_x86_64*", "win_amd64", "win32")
        if platform.startswith("*") or minor in windows
    ]
    assert missing == sorted([*expected, "dist/mossgrove-1.2.3.tar.gz"]), done.stderr
    assert "ready to release" not in done.stdout


# The running interpreter's minor version, and another one that the package supports.
RUNNING_MINOR = f"{sys.version_info.major}.{sys.version_info.minor}"
OTHER_MINOR = "3.12" if RUNNING_MINOR == "3.11" else "3.11"
SUPPORTED = ("3.11", "3.12", "3.13", "3.14", "3.15")
# What the scripts and common.sh run besides bash's builtins and the fakes.
TOOLS = (
    "awk",
    "bash",
    "cat",
    "chmod",
    "dirname",
    "grep",
    "basename",
    "mkdir",
    "mktemp",
    "rm",
    "sed",
    "sort",
    "tail",
    "tee",
)


def controlled_path(folder: Path) -> tuple[Path, str]:
    """A folder for fakes and a PATH of it and of the tools alone: no python
    of this machine, no pyenv shim and no apt is found on it."""
    fakes = folder / "fakes"
    tools = folder / "tools"
    fakes.mkdir()
    tools.mkdir()
    for name in TOOLS:
        found = shutil.which(name)
        assert found is not None, name
        (tools / name).symlink_to(found)
    return fakes, f"{fakes}{os.pathsep}{tools}"


def write_program(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def this_interpreter_as(path: Path) -> Path:
    """A program at path that is this interpreter (of RUNNING_MINOR) under another name."""
    return write_program(path, f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')


def find_python(folder: Path, minor: str, env: dict[str, str]) -> Completed:
    """common.sh's find_python MINOR run with env; pyenv's root an empty folder
    unless env names one."""
    empty = folder / "no-pyenv"
    empty.mkdir(exist_ok=True)
    # The interpreters named in this process's environment (the test command
    # names its own) are not the test's: empty, as if unset.
    unnamed = {f"MOSSGROVE_PYTHON_{minor.replace('.', '_')}": "" for minor in SUPPORTED}
    return run_with_common_helpers(
        folder,
        f'find_python {minor}\necho "found: $found_python"',
        {**unnamed, "PYENV_ROOT": str(empty), **env},
    )


@needs_bash_on_linux
class TestFindPython:
    def test_pyenv_gives_its_newest_micro_release_of_the_minor(self, tmp_path: Path) -> None:
        _, path = controlled_path(tmp_path)
        pyenv = tmp_path / "pyenv"
        # 3.N.10 is newer than 3.N.9; a free-threaded or -dev folder is no release.
        for version in ("1", "9", "10", "11t"):
            this_interpreter_as(
                pyenv / "versions" / f"{RUNNING_MINOR}.{version}" / "bin" / f"python{RUNNING_MINOR}"
            )
        this_interpreter_as(
            pyenv / "versions" / f"{RUNNING_MINOR}-dev" / "bin" / f"python{RUNNING_MINOR}"
        )
        done = find_python(tmp_path, RUNNING_MINOR, {"PATH": path, "PYENV_ROOT": str(pyenv)})
        assert done.returncode == 0, done.stderr
        expected = pyenv / "versions" / f"{RUNNING_MINOR}.10" / "bin" / f"python{RUNNING_MINOR}"
        assert done.stdout.splitlines()[-1] == f"found: {expected}"

    @pytest.mark.parametrize("where", ["path", "pyenv", "variable"])
    def test_an_interpreter_of_another_minor_is_refused(self, tmp_path: Path, where: str) -> None:
        fakes, path = controlled_path(tmp_path)
        pyenv = tmp_path / "pyenv"
        (pyenv / "versions").mkdir(parents=True)
        variable = f"MOSSGROVE_PYTHON_{OTHER_MINOR.replace('.', '_')}"
        env = {"PATH": path, "PYENV_ROOT": str(pyenv)}
        # This interpreter, of RUNNING_MINOR, where OTHER_MINOR's is looked for.
        if where == "path":
            wrong = this_interpreter_as(fakes / f"python{OTHER_MINOR}")
        elif where == "pyenv":
            wrong = this_interpreter_as(
                pyenv / "versions" / f"{OTHER_MINOR}.4" / "bin" / f"python{OTHER_MINOR}"
            )
        else:
            wrong = Path(sys.executable)
            env[variable] = str(wrong)
        done = find_python(tmp_path, OTHER_MINOR, env)
        assert done.returncode == 1, done.stdout
        assert "found:" not in done.stdout
        # One line that says what is missing and how to name one, then the step that failed.
        (line, failed) = done.stderr.splitlines()
        assert failed == "==> install: FAILED (exit 1) in step: starting"
        what_it_is = f"cpython {RUNNING_MINOR} yes"
        if where == "variable":
            assert line == (
                f"{variable}={wrong} is not a CPython {OTHER_MINOR} with its headers: "
                f"it is {what_it_is}"
            )
        else:
            assert line.startswith(f"no CPython {OTHER_MINOR} with its headers: "), line
            assert f"passed over {wrong} ({what_it_is})" in line, line
            assert line.endswith(
                f"name one with {variable}=/path/to/python{OTHER_MINOR} "
                f"(pyenv install {OTHER_MINOR} makes one)"
            ), line

    def test_the_machines_apt_sources_give_the_interpreter_with_its_headers(
        self, tmp_path: Path
    ) -> None:
        fakes, path = controlled_path(tmp_path)
        log = tmp_path / "apt-get.log"
        write_program(fakes / "id", "#!/bin/sh\necho 0\n")
        # Nothing is installed.
        write_program(
            fakes / "dpkg-query",
            '#!/bin/sh\ncase "$*" in *Status-Abbrev*) exit 0 ;; esac\nexit 1\n',
        )
        write_program(
            fakes / "apt-cache",
            f'#!/bin/sh\ncase "$1" in\npolicy) echo "python{RUNNING_MINOR}:"; '
            'echo "  Installed: (none)"; echo "  Candidate: 9.9-1" ;;\n'
            'show) echo "Package: $3" ;;\nesac\n',
        )
        # apt-get install puts the interpreter on PATH, as Debian's package puts it in /usr/bin.
        write_program(
            fakes / "apt-get",
            f'#!/bin/sh\necho "$*" >> "{log}"\n[ "$1" = install ] || exit 0\n'
            f'printf \'#!/bin/sh\\nexec "{sys.executable}" "$@"\\n\' > "{fakes}/python{RUNNING_MINOR}"\n'
            f'chmod 755 "{fakes}/python{RUNNING_MINOR}"\n',
        )
        done = find_python(tmp_path, RUNNING_MINOR, {"PATH": path})
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == f"found: {fakes / f'python{RUNNING_MINOR}'}"
        python = f"python{RUNNING_MINOR}"
        assert log.read_text().splitlines() == [
            "update -qq",
            "update -qq",
            f"install -y -qq --no-remove {python} {python}-dev {python}-venv",
        ]


# Stand-ins for the test run's environment: make_test_venv.sh records what it
# was asked for and makes a pytest that says where it runs, ending as pytest
# does (its closing line fenced by = signs, bare under -q), failed where
# FAILING_VENV says.
FAKE_MAKE_TEST_VENV = r"""#!/usr/bin/env bash
set -euo pipefail
echo "$2 with $1" >> "$MADE_LOG"
mkdir -p "$2/bin"
cat > "$2/bin/pytest" << PYTEST
#!/bin/sh
echo "pytest in $2: \$*"
open="===== " close=" ====="
case " \$* " in *" -q "*) open="" close="" ;; esac
if [ "$2" = "\$FAILING_VENV" ]; then
  echo "\${open}1 failed, 2 passed in 0.50s\${close}"
  exit 1
fi
echo "\${open}3 passed in 0.50s\${close}"
PYTEST
chmod 755 "$2/bin/pytest"
"""


def fake_interpreter(path: Path, minor: str) -> Path:
    """A program that answers the interpreter finder's questions as a CPython
    minor with its headers would."""
    return write_program(
        path,
        f'#!/bin/sh\ncase "$*" in *python_version*) echo "{minor}.99" ;; '
        f'*) echo "cpython {minor} yes" ;; esac\n',
    )


def checkout_with_test_command(folder: Path) -> Path:
    """A checkout holding the test command and its helpers, with the stand-in
    for the environment it makes."""
    checkout = folder / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    for script in ("run_tests.sh", "common.sh"):
        shutil.copy(REPO_ROOT / "scripts" / script, checkout / "scripts" / script)
    write_program(checkout / "scripts" / "make_test_venv.sh", FAKE_MAKE_TEST_VENV)
    return checkout


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("arguments", "failing_venv", "wrong_minor_for", "status", "made", "summary"),
    [
        pytest.param(
            ["--python", "3.12", "-k", "ribbon"],
            "",
            None,
            0,
            ["3.12"],
            [],
            id="named-version-alone",
        ),
        pytest.param(
            ["--python", "3.11", "--python", "3.13"],
            "",
            None,
            0,
            ["3.11", "3.13"],
            ["CPython 3.11: passed: 3 passed in 0.50s", "CPython 3.13: passed: 3 passed in 0.50s"],
            id="two-named-versions",
        ),
        pytest.param(
            ["-k", "ribbon"],
            ".venv-test-3.12",
            None,
            1,
            list(SUPPORTED),
            [
                "CPython 3.11: passed: 3 passed in 0.50s",
                "CPython 3.12: FAILED (exit 1): 1 failed, 2 passed in 0.50s",
                "CPython 3.13: passed: 3 passed in 0.50s",
                "CPython 3.14: passed: 3 passed in 0.50s",
                "CPython 3.15: passed: 3 passed in 0.50s",
            ],
            id="every-version-runs-then-one-fails",
        ),
        pytest.param(
            ["-q"],
            ".venv-test-3.15",
            None,
            1,
            list(SUPPORTED),
            [
                "CPython 3.11: passed: 3 passed in 0.50s",
                "CPython 3.12: passed: 3 passed in 0.50s",
                "CPython 3.13: passed: 3 passed in 0.50s",
                "CPython 3.14: passed: 3 passed in 0.50s",
                "CPython 3.15: FAILED (exit 1): 1 failed, 2 passed in 0.50s",
            ],
            id="quiet-closing-lines",
        ),
        pytest.param(
            ["--python", "3.14", "--python", "3.15"],
            "",
            None,
            0,
            ["3.14", "3.15"],
            ["CPython 3.14: passed: 3 passed in 0.50s", "CPython 3.15: passed: 3 passed in 0.50s"],
            id="the-newest-two-named",
        ),
        pytest.param([], "", "3.13", 1, [], [], id="a-wrong-interpreter-stops-before-any-run"),
        pytest.param([], "", "3.15", 1, [], [], id="a-wrong-newest-interpreter-stops-first"),
    ],
)
def test_the_test_command_runs_each_version_in_its_environment(
    tmp_path: Path,
    arguments: list[str],
    failing_venv: str,
    wrong_minor_for: str | None,
    status: int,
    made: list[str],
    summary: list[str],
) -> None:
    checkout = checkout_with_test_command(tmp_path)
    made_log = tmp_path / "made.log"
    made_log.touch()
    env = {"MADE_LOG": str(made_log), "FAILING_VENV": failing_venv, "MOSSGROVE_JOBS": "3"}
    named = {arguments[i + 1] for i, word in enumerate(arguments) if word == "--python"}
    for minor in SUPPORTED:
        variable = f"MOSSGROVE_PYTHON_{minor.replace('.', '_')}"
        if named and minor not in named:
            # Looked for, it would fail the run: a version not named is never looked for.
            env[variable] = str(tmp_path / "no-such-python")
        else:
            env[variable] = str(fake_interpreter(tmp_path / "pythons" / minor, minor))
    if wrong_minor_for is not None:
        env[f"MOSSGROVE_PYTHON_{wrong_minor_for.replace('.', '_')}"] = str(
            fake_interpreter(tmp_path / "pythons" / "other", "3.10")
        )
    done = run_program(["bash", "scripts/run_tests.sh", *arguments], cwd=checkout, env=env)
    assert done.returncode == status, f"{done.stdout}\n{done.stderr}"
    pythons = tmp_path / "pythons"
    venvs = {minor: f".venv-test-{minor}" for minor in SUPPORTED} | {"3.11": ".venv-test"}
    assert made_log.read_text().splitlines() == [
        f"{venvs[minor]} with {pythons / minor}" for minor in made
    ]
    pytest_args = [word for word in arguments if word != "--python" and word not in named]
    ran = [line for line in done.stdout.splitlines() if line.startswith("pytest in ")]
    assert ran == [
        f"pytest in {venvs[minor]}: -n 3 -rs {' '.join(pytest_args)}".rstrip() for minor in made
    ]
    for minor in made:
        assert f"under CPython {minor}" in done.stdout
    if summary:
        after = done.stdout.split("======== the suite under each version\n")[1]
        assert after.splitlines() == [f"  {line}" for line in summary]
    else:
        assert "the suite under each version" not in done.stdout
    if failing_venv:
        failed_minor = failing_venv.removeprefix(".venv-test-")
        assert done.stderr.endswith(f"==> run_tests: FAILED under CPython {failed_minor}\n"), (
            done.stderr
        )
    if wrong_minor_for is not None:
        variable = f"MOSSGROVE_PYTHON_{wrong_minor_for.replace('.', '_')}"
        assert (
            f"{variable}={pythons / 'other'} is not a CPython {wrong_minor_for}" in done.stderr
        ), done.stderr


@needs_bash_on_linux
class TestVersionsNotOnThisMachine:
    def test_a_dotted_name_that_apt_matches_as_a_pattern_is_not_offered(
        self, tmp_path: Path
    ) -> None:
        """apt-cache policy python3.12 also lists postgresql-plpython3-12 (the
        dot is a pattern's): its candidate is not python3.12's."""
        fakes, path = controlled_path(tmp_path)
        log = tmp_path / "apt-get.log"
        write_program(fakes / "id", "#!/bin/sh\necho 0\n")
        write_program(fakes / "dpkg-query", "#!/bin/sh\nexit 1\n")
        write_program(
            fakes / "apt-cache",
            '#!/bin/sh\necho "postgresql-plpython3-12:"; echo "  Installed: (none)"; '
            'echo "  Candidate: 12.9-1"\n',
        )
        write_program(fakes / "apt-get", f'#!/bin/sh\necho "$*" >> "{log}"\n')
        done = find_python(tmp_path, "3.12", {"PATH": path})
        assert done.returncode == 1, done.stdout
        (line, _) = done.stderr.splitlines()
        assert line.startswith("no CPython 3.12 with its headers: "), line
        assert "none in this machine's apt sources" in line, line
        assert log.read_text().splitlines() == ["update -qq"]

    @pytest.mark.parametrize("minor", ["3.14", "3.15"])
    def test_a_version_of_the_sid_root_without_root_is_one_line_naming_both_ways(
        self, tmp_path: Path, minor: str
    ) -> None:
        fakes, path = controlled_path(tmp_path)
        write_program(fakes / "id", "#!/bin/sh\necho 1000\n")
        root = tmp_path / "sid"
        done = find_python(tmp_path, minor, {"PATH": path, "MOSSGROVE_SID_ROOT": str(root)})
        assert done.returncode == 1, done.stdout
        (line, failed) = done.stderr.splitlines()
        assert failed == "==> install: FAILED (exit 1) in step: starting"
        assert line.startswith(f"no CPython {minor} with its headers: "), line
        assert f"the Debian sid root that has python{minor} needs root" in line, line
        variable = f"MOSSGROVE_PYTHON_{minor.replace('.', '_')}"
        assert f"name one with {variable}=/path/to/python{minor}" in line, line
        assert not root.exists()


@needs_bash_on_linux
@pytest.mark.parametrize(
    ("marker", "remade"),
    [
        pytest.param(None, True, id="never-made"),
        pytest.param("one two", False, id="made-for-this-record"),
        pytest.param("one", True, id="made-for-another-record"),
        pytest.param("", True, id="made-for-no-record"),
    ],
)
def test_a_recorded_preparation_is_made_again_only_for_another_record(
    tmp_path: Path, marker: str | None, remade: bool
) -> None:
    folder = tmp_path / "prepared"
    folder.mkdir()
    (folder / "old").write_text("left from before")
    if marker is not None:
        (folder / ".prepared").write_text(marker)
    done = run_with_common_helpers(
        tmp_path,
        f'prepare_recorded "{folder}" "one two" "making it" touch "{folder}/new"',
        {},
    )
    assert done.returncode == 0, done.stderr
    assert ("==> install: making it" in done.stdout) is remade
    assert (folder / "new").exists() is remade
    assert (folder / "old").exists() is not remade
    assert (folder / ".prepared").read_text() == "one two"


@needs_bash_on_linux
def test_a_preparation_that_fails_midway_leaves_no_mark(tmp_path: Path) -> None:
    folder = tmp_path / "prepared"
    done = run_with_common_helpers(
        tmp_path, f'prepare_recorded "{folder}" "one" "making it" false', {}
    )
    assert done.returncode == 1
    assert "FAILED (exit 1) in step: making it" in done.stderr
    assert not (folder / ".prepared").exists()


def chrooted() -> bool:
    """Whether this process runs chrooted (in the Debian sid root itself),
    where unshare cannot make the propagation of a root that is no mount
    point private: no mount of its table is at /."""
    try:
        table = Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return False
    return all(line.split()[4] != "/" for line in table)


needs_root_namespaces = pytest.mark.skipif(
    not sys.platform.startswith("linux")
    or os.geteuid() != 0
    or shutil.which("unshare") is None
    or shutil.which("chroot") is None
    or chrooted(),
    reason="the Debian sid root needs root, unshare and chroot, outside any chroot (unshare "
    "cannot make a chroot's mounts private)",
)


def tiny_root(folder: Path, programs: tuple[str, ...] = ("bash", "env")) -> Path:
    """A root holding this machine's programs named and the libraries they
    load, laid out as a merged-/usr Debian root, with the folders that the
    entry into it mounts on."""
    for name in ("usr/bin", "usr/lib", "usr/lib64", "proc", "dev", "tmp", "etc"):
        (folder / name).mkdir(parents=True, exist_ok=True)
    for name in ("bin", "lib", "lib64"):
        (folder / name).symlink_to(f"usr/{name}")
    for program in programs:
        found = shutil.which(program)
        assert found is not None, program
        shutil.copy(found, folder / "usr" / "bin" / program)
        libraries = subprocess.run(["ldd", found], capture_output=True, text=True, check=True)
        for word in libraries.stdout.split():
            if word.startswith("/"):
                target = folder / word.lstrip("/")
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(word, target)
    return folder


def mounts() -> list[str]:
    return Path("/proc/self/mountinfo").read_text().splitlines()


@needs_bash_on_linux
@needs_root_namespaces
def test_a_command_in_the_sid_root_sees_the_checkout_and_pip_settings_and_leaves_no_mount(
    tmp_path: Path,
) -> None:
    root = tiny_root(tmp_path / "root")
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    pip_config = tmp_path / "pip.conf"
    pip_config.write_text(f"[global]\nfind-links = {wheels}\n")
    inside = (
        'echo "cwd $PWD"; echo "path $PATH"; echo "variable $SOME_SETTING"; '
        f'read -r line < "{REPO_ROOT / "pyproject.toml"}"; echo "checkout $line"; '
        '[ -d "$1" ] && echo "wheels there"; '
        '{ echo x >> "$PIP_CONFIG_FILE"; } 2> /dev/null || echo "pip settings read-only"; '
        '[ -e /proc/self/mountinfo ] && echo "proc mounted"; exit 7'
    )
    before = mounts()
    done = run_with_common_helpers(
        tmp_path,
        f"run_in_sid_root bash -c '{inside}' inside \"{wheels}\"",
        {
            "MOSSGROVE_SID_ROOT": str(root),
            "MOSSGROVE_TOOLS_PYTHON": sys.executable,
            "PIP_CONFIG_FILE": str(pip_config),
            "SOME_SETTING": "carried",
        },
    )
    after = mounts()
    assert done.returncode == 7, done.stderr
    assert done.stdout.splitlines() == [
        f"cwd {tmp_path}",
        "path /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "variable carried",
        "checkout [build-system]",
        "wheels there",
        "pip settings read-only",
        "proc mounted",
    ], f"{done.stdout}\n{done.stderr}"
    assert pip_config.read_text() == f"[global]\nfind-links = {wheels}\n"
    # Every mount was the namespace's: the machine's table has none of them.
    assert [line for line in after if line not in before and str(root) in line] == []
    assert [line for line in after if str(root) in line] == []


@needs_bash_on_linux
@needs_root_namespaces
def test_the_sid_root_is_made_once_for_its_packages_and_gives_the_interpreter(
    tmp_path: Path,
) -> None:
    """debootstrap and apt are fakes; the fake debootstrap lays a tiny root
    with a python3.14 that answers as a CPython 3.14 would."""
    fakes, path = controlled_path(tmp_path)
    for name in (
        "cp",
        "id",
        "flock",
        "unshare",
        "chroot",
        "mount",
        "readlink",
        "realpath",
        "touch",
    ):
        found = shutil.which(name)
        assert found is not None, name
        (tmp_path / "tools" / name).symlink_to(found)
    template = tiny_root(tmp_path / "template")
    fake_interpreter(template / "usr" / "bin" / "python3.14", "3.14")
    (template / "usr" / "bin" / "python3.14").write_text(
        (template / "usr" / "bin" / "python3.14").read_text().replace("#!/bin/sh", "#!/bin/bash")
    )
    log = tmp_path / "debootstrap.log"
    write_program(
        fakes / "debootstrap",
        f'#!/bin/sh\necho "$*" >> "{log}"\ncp -a "{template}/." "$5/"\n'
        f'[ ! -e "{tmp_path}/released" ] || echo "after the run" >> "{tmp_path}/order"\n',
    )
    write_program(fakes / "dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n")
    write_program(fakes / "apt-cache", "#!/bin/sh\nexit 0\n")
    codename = next(
        line.split("=", 1)[1].strip('"')
        for line in Path("/etc/os-release").read_text().splitlines()
        if line.startswith("VERSION_CODENAME=")
    )
    write_program(
        fakes / "apt-get",
        f'#!/bin/sh\n[ "$1" != indextargets ] || echo "file:///srv/archive/debian/ {codename} deb"\n',
    )
    root = tmp_path / "sid"
    env = {"PATH": path, "MOSSGROVE_SID_ROOT": str(root), "MOSSGROVE_TOOLS_PYTHON": sys.executable}

    first = find_python(tmp_path, "3.14", env)
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines()[-1] == "found: /usr/bin/python3.14"
    (call,) = log.read_text().splitlines()
    words = call.split()
    assert words[:2] == [
        "--variant=minbase",
        "--keyring=/usr/share/keyrings/debian-archive-keyring.gpg",
    ]
    included = words[2].removeprefix("--include=").split(",")
    for minor in ("3.14", "3.15"):
        assert {f"python{minor}", f"python{minor}-dev", f"python{minor}-venv"} <= set(included)
    assert {"g++", "git", "python3-pip"} <= set(included)
    assert words[3:] == ["sid", str(root), "file:///srv/archive/debian/"]
    assert (root / ".prepared").read_text() == "sid " + " ".join(included)

    # Made: the next look finds it without debootstrap.
    again = find_python(tmp_path, "3.14", env)
    assert again.returncode == 0, again.stderr
    assert len(log.read_text().splitlines()) == 1

    # Made for another list of packages: made afresh.
    (root / ".prepared").write_text("sid python3.14")
    (root / "stale").touch()
    remade = find_python(tmp_path, "3.14", env)
    assert remade.returncode == 0, remade.stderr
    assert len(log.read_text().splitlines()) == 2
    assert not (root / "stale").exists()

    # A run in the root (its lock held shared) keeps it until it ends.
    holder = subprocess.Popen(
        ["flock", "--shared", f"{root}.lock", "sh", "-c", f'sleep 2; touch "{tmp_path}/released"']
    )
    try:
        # Until the holder has the lock: an exclusive one can no longer be had.
        while not subprocess.run(
            ["flock", "--exclusive", "--nonblock", f"{root}.lock", "true"], check=False
        ).returncode:
            assert holder.poll() is None, "the lock's holder ended before it held the lock"
        (root / ".prepared").write_text("sid python3.14")
        waited = find_python(tmp_path, "3.14", env)
    finally:
        holder.wait(timeout=60)
    assert waited.returncode == 0, waited.stderr
    assert "waiting for the runs in the Debian sid root" in waited.stdout
    assert (tmp_path / "order").read_text() == "after the run\n"


@needs_bash_on_linux
def test_a_folder_that_is_no_sid_root_is_never_removed(tmp_path: Path) -> None:
    folder = tmp_path / "somebodys"
    folder.mkdir()
    (folder / "work").write_text("theirs")
    done = run_with_common_helpers(
        tmp_path, "prepare_sid_root", {"MOSSGROVE_SID_ROOT": str(folder)}
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == (
        f"{folder} is not a Debian sid root that these scripts made: remove it, "
        "or name another folder with MOSSGROVE_SID_ROOT"
    )
    assert (folder / "work").read_text() == "theirs"


@pytest.mark.skipif(
    not sys.platform.startswith("linux"),
    reason="the Debian sid root and the pip settings carried into it are Linux's",
)
def test_the_pip_settings_carried_into_the_root_are_the_local_paths_they_name(
    tmp_path: Path,
) -> None:
    """The configuration files found, what they and the variables name on
    this machine, a file: index with the folder that holds its files, and
    nothing that does not exist or would hide the root's own /usr."""
    home = tmp_path / "home"
    wheels = tmp_path / "wheels"
    index = tmp_path / "index"
    bundle = tmp_path / "ca.crt"
    for folder in (wheels, index / "simple", index / "files"):
        folder.mkdir(parents=True)
    bundle.write_text("")
    config = write_program(
        tmp_path / "xdg" / "pip" / "pip.conf",
        f"[global]\nfind-links = {wheels}\nextra-index-url = https://example.invalid/simple "
        f"{(index / 'simple').as_uri()}\n[install]\nconstraint = {tmp_path / 'missing.txt'}\n",
    )
    done = run_program(
        [sys.executable, str(REPO_ROOT / "scripts" / "pip_settings_paths.py")],
        cwd=tmp_path,
        env={
            "HOME": str(home),
            "XDG_CONFIG_DIRS": str(tmp_path / "xdg"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_CERT": str(bundle),
            "PIP_FIND_LINKS": "/usr/share",
            "SSL_CERT_FILE": str(tmp_path / "no-such.crt"),
        },
    )
    assert done.returncode == 0, done.stderr
    listed = done.stdout.splitlines()
    ours = [line for line in listed if line.startswith(str(tmp_path))]
    assert ours == sorted(map(str, [bundle, index, wheels, config])), listed
    assert "/usr/share" not in listed
    assert (
        done.stderr == "pip_settings_paths: /usr/share left out: the root's own would be hidden\n"
    )
    assert listed == sorted(set(listed))

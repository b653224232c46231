"""The host's start-up sequence, as scripts/host_startup.py runs it."""

from __future__ import annotations

import os
import subprocess
import sys

from support import REPO_ROOT, SOURCE_PATH, run_python

SCRIPT = REPO_ROOT / "scripts" / "host_startup.py"


def test_entry_points_are_declared() -> None:
    from importlib.metadata import distribution

    found = {ep.name: ep.value for ep in distribution("mossgrove").entry_points
             if ep.group == "pyxll"}
    assert found == {"modules": "mossgrove.pyxll:modules", "ribbon": "mossgrove.pyxll:ribbon"}


def test_startup_reports_modules_and_ribbon() -> None:
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for name in ("data", "optimize", "params", "plot", "risk"):
        assert f"  {'mossgrove.' + name:<22} imported" in lines
    assert "  tabs   mossgrove" in lines
    assert ("  groups mossgrove_data, mossgrove_optimize, mossgrove_params, mossgrove_plot, "
            "mossgrove_risk") in lines


def test_startup_failure_prints_the_module_traceback_and_exits_1() -> None:
    done = run_python(
        f"""
import runpy, sys
import mossgrove.pyxll as m
m.__file__ = "/nonexistent/pyxll.so"
sys.argv = [{str(SCRIPT)!r}]
runpy.run_path({str(SCRIPT)!r}, run_name="__main__")
""",
        check=False,
    )
    assert done.returncode == 1
    assert f'File "{SOURCE_PATH}", line 38, in mossgrove.pyxll.ribbon' in done.stderr
    missing = os.path.join("/nonexistent", "ribbon", "ribbon.xml")  # ntpath joins with \\
    assert done.stderr.rstrip().endswith(
        f"FileNotFoundError: [Errno 2] No such file or directory: {missing!r}"
    )


def test_ribbon_document_is_well_formed_customui_with_no_callbacks() -> None:
    import xml.etree.ElementTree as ElementTree

    import mossgrove.pyxll as pyxll

    _, text = pyxll.ribbon()
    root = ElementTree.fromstring(text)
    namespace = "{http://schemas.microsoft.com/office/2009/07/customui}"
    assert root.tag == f"{namespace}customUI"
    groups = [g.get("id") for g in root.iter(f"{namespace}group")]
    assert groups == [f"mossgrove_{area}" for area in ("data", "optimize", "params", "plot", "risk")]
    callbacks = [(el.tag, key) for el in root.iter() for key in el.attrib
                 if key.startswith(("on", "get"))]
    assert callbacks == []


def test_type_stub_and_marker_are_installed() -> None:
    from pathlib import Path

    import mossgrove.pyxll as pyxll

    package = Path(pyxll.__file__).parent
    assert (package / "py.typed").exists()
    stub = (package / "pyxll.pyi").read_text()
    assert "def modules() -> list[str]:" in stub
    assert "def ribbon() -> tuple[str, str]:" in stub

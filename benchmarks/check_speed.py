"""How long the start-up check takes: the shipped package, and the same
package with a large ribbon document (about 4 MB, 31,000 elements) whose
controls name callbacks and images that the check looks up.

Run it with an interpreter that has mossgrove installed, pinned to two cores
as a small machine has them:

    taskset -c 0,1 .venv-test/bin/python benchmarks/check_speed.py [--runs 9]

Each case runs the whole command, python -m mossgrove --quiet, in a fresh
interpreter (its start-up, the host's load in a child process, the check),
the given number of times, and prints the median and the fastest wall time
and the verdict. The targets: 0.2 s for the shipped package, 1 s for
the large document. It prints figures; it passes or fails nothing.
"""

from __future__ import annotations

import argparse
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

NAMESPACE = "http://schemas.microsoft.com/office/2009/07/customui"
TARGETS = {"shipped ribbon": 0.2, "large ribbon": 1.0}

# The check run on the large document: the installed package with its
# document read from the folder given (ribbon() reads ribbon/ribbon.xml beside
# its module's file), and the callbacks' module on sys.path.
DRIVER = """
import os, runpy, sys
folder = sys.argv[1]
sys.path.insert(0, folder)
import mossgrove.pyxll as m
m.__file__ = os.path.join(folder, "pyxll.so")
sys.argv[1:] = ["--quiet"]
runpy.run_module("mossgrove", run_name="__main__", alter_sys=True)
"""

CALLBACK_MODULES = 10
FUNCTIONS = 20
IMAGES = 10


def png() -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0\0\0\0")
    return (
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    )


def large_document() -> tuple[str, int]:
    """The document and its number of elements: 30 tabs of 10 groups of 103
    buttons, each with a label, a tip, a callback and an image."""
    parts = [
        '<?xml version="1.0" encoding="utf-8"?>\n',
        f'<customUI xmlns="{NAMESPACE}" loadImage="pyxll.load_image">\n<ribbon>\n<tabs>\n',
    ]
    elements = 3
    tip = "Runs the analysis"
    for t in range(30):
        parts.append(f'<tab id="tab_{t:02}" label="Tab {t}">\n')
        elements += 1
        for g in range(10):
            parts.append(f'<group id="group_{t:02}_{g}" label="Group {g}">\n')
            elements += 1
            for b in range(103):
                index = (t * 10 + g) * 103 + b
                module = f"mossgrove_bench_{index % CALLBACK_MODULES}"
                function = f"on_click_{index % FUNCTIONS}"
                parts.append(
                    f'<button id="b_{t:02}_{g}_{b:03}" label="Button {b}" '
                    f'screentip="{tip}" onAction="{module}.{function}" '
                    f'image="icon_{index % IMAGES}.png"/>\n'
                )
                elements += 1
            parts.append("</group>\n")
        parts.append("</tab>\n")
    parts.append("</tabs>\n</ribbon>\n</customUI>\n")
    return "".join(parts), elements


def make_large_package(folder: Path) -> tuple[int, int]:
    """The large document, its images and its callbacks' modules in folder;
    the document's size in bytes and its number of elements."""
    text, elements = large_document()
    ribbon = folder / "ribbon"
    ribbon.mkdir()
    (ribbon / "ribbon.xml").write_text(text, encoding="ascii")
    for index in range(IMAGES):
        (ribbon / f"icon_{index}.png").write_bytes(png())
    source = "".join(f"def on_click_{i}(control):\n    pass\n\n" for i in range(FUNCTIONS))
    source += "def enabled(control):\n    return True\n"
    for index in range(CALLBACK_MODULES):
        (folder / f"mossgrove_bench_{index}.py").write_text(source, encoding="ascii")
    return len(text.encode("ascii")), elements


def timed(command: list[str], runs: int) -> tuple[list[float], str]:
    """Wall times of the command, and its last output line (the verdict)."""
    times = []
    verdict = ""
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        times.append(time.perf_counter() - start)
        verdict = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr
        if done.returncode != 0:
            raise SystemExit(f"the check failed ({done.returncode}): {verdict}")
    return times, verdict


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=9, help="runs per case (default 9)")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        size, elements = make_large_package(folder)
        cases = {
            "shipped ribbon": [sys.executable, "-P", "-m", "mossgrove", "--quiet"],
            "large ribbon": [sys.executable, "-P", "-c", DRIVER, str(folder)],
        }
        # One run of each first: the interpreter's caches and the files'
        # pages warm, as a second start of Excel finds them.
        for command in cases.values():
            timed(command, 1)
        print(f"python {sys.version.split()[0]} at {sys.executable}")
        print(f"large ribbon: {size / 1e6:.2f} MB, {elements:,} elements")
        print(f"{arguments.runs} runs of each, wall time of the whole command")
        print(f"{'case':<16} {'median':>9} {'fastest':>9} {'target':>8}")
        verdicts = []
        for name, command in cases.items():
            times, verdict = timed(command, arguments.runs)
            verdicts.append(f"{name}: {verdict}")
            print(
                f"{name:<16} {statistics.median(times):>8.3f}s {min(times):>8.3f}s "
                f"{TARGETS[name]:>7.1f}s"
            )
        print("\n".join(verdicts))


if __name__ == "__main__":
    main()

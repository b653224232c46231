"""The start-up check looks up what the ribbon document names as the host does
when Office asks for it: each callback's module imported and its function
found, each image's file beside the document and of a format the host's
loader takes. A miss costs no start, and has its own exit status, 3."""

from __future__ import annotations

import json
import os
import struct
import sys
import zlib
from pathlib import Path

import pytest
from test_startup_check import document, run_child, uses

# A group of controls on line 3 of the document, after the tab's start.
ROOT = 'customUI xmlns="http://schemas.microsoft.com/office/2009/07/customui"'
WITH_LOADER = f'{ROOT} loadImage="pyxll.load_image"'


def group(*controls: str) -> str:
    return (
        '<ribbon><tabs><tab id="t" label="T"><group id="g" label="G">'
        f"{''.join(controls)}</group></tab></tabs></ribbon>"
    )


def png() -> bytes:
    """A 1x1 PNG, as an image editor writes one."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"\0\0\0\0"))
        + chunk(b"IEND", b"")
    )


CALLBACKS = (
    "def run(control):\n    pass\n\n"
    "def label(control):\n    return 'Run'\n\n"
    "class Chart:\n    @staticmethod\n    def draw(control):\n        pass\n\n"
    "count = 3\n"
)


def setup(
    controls: str, *, root: str = WITH_LOADER, module: str = CALLBACKS, extra: str = ""
) -> str:
    """Setup code: mossgrove.callbacks holds the module's source, the document
    holds the controls, and its folder a PNG reload.png."""
    data = document(group(controls), root=root)
    return (
        f"startup_module('callbacks', {module!r}); {uses(data)}; "
        f"write('ribbon/reload.png', {png()!r}); {extra}"
    )


def expected(text: str, folder: Path) -> str:
    return text.format(
        document=folder / "ribbon" / "ribbon.xml",
        ribbon=f"{folder / 'ribbon'}{os.sep}",
        startup=f"{folder / 'startup'}{os.sep}",
        folder=folder,
    )


STARTED = "mossgrove will start: 5 of 5 modules imported, ribbon document read (1 tab, 1 group); "

# id: (the controls, what the verdict says after the start shown).
RESOLVED = {
    "functions-the-host-own-and-an-image": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.run" image="reload.png"/>'
        '<button id="c" getLabel="mossgrove.callbacks.label" onAction="pyxll.reload"/>'
        '<button id="d" label="D" onAction="mossgrove.callbacks.Chart.draw"/>',
        "5 callbacks and 1 image resolved",
    ),
    # A name is counted once, however many controls name it; two names of one
    # file are two names.
    "the-same-names-twice": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.run" image="reload.png"/>'
        '<button id="c" label="C" onAction="mossgrove.callbacks.run" image="./reload.png"/>',
        "2 callbacks and 2 images resolved",
    ),
}


@pytest.mark.parametrize(("controls", "resolved"), RESOLVED.values(), ids=RESOLVED.keys())
def test_names_that_resolve_are_counted_in_the_verdict(
    controls: str, resolved: str, tmp_path: Path
) -> None:
    done = run_child(setup(controls), tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == STARTED + resolved
    assert f"  names  {resolved}" in lines


INCOMPLETE = "mossgrove will start with its ribbon incomplete: {document}:3:"

# id: (the controls, the setup's other arguments, the verdict's message after
# "{document}:3:", whether the failing code's traceback is on stderr).
MISSES = {
    "function-missing": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.export_pdf"/>',
        {},
        "61: onAction 'mossgrove.callbacks.export_pdf' of <button> 'b' names "
        "mossgrove.callbacks.export_pdf, and mossgrove.callbacks has no export_pdf "
        "({startup}callbacks.py): define export_pdf there, or correct the name",
        False,
    ),
    "method-missing": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.Chart.erase"/>',
        {},
        "61: onAction 'mossgrove.callbacks.Chart.erase' of <button> 'b' names "
        "mossgrove.callbacks.Chart.erase, and mossgrove.callbacks.Chart has no erase: define "
        "erase there, or correct the name",
        False,
    ),
    "module-missing": (
        '<button id="b" label="B" onAction="mossgrove.reports.export_pdf"/>',
        {},
        "61: onAction 'mossgrove.reports.export_pdf' of <button> 'b' names "
        "mossgrove.reports.export_pdf, and there is no module mossgrove.reports, nor a "
        "reports in the package mossgrove ("
        + str(Path(sys.modules["mossgrove"].__file__))
        + "): correct the name",
        False,
    ),
    "top-level-module-missing": (
        '<button id="b" label="B" onAction="mossgrove_reports.export_pdf"/>',
        {},
        "61: onAction 'mossgrove_reports.export_pdf' of <button> 'b' names "
        "mossgrove_reports.export_pdf, and no module mossgrove_reports is installed in this "
        "interpreter: correct the name, or install the module",
        False,
    ),
    "module-fails-to-import": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.run"/>',
        {"module": "import os\nraise RuntimeError('no printer')\n"},
        "61: onAction 'mossgrove.callbacks.run' of <button> 'b' names mossgrove.callbacks.run, "
        "and the import of mossgrove.callbacks failed at {startup}callbacks.py:2: "
        "RuntimeError: no printer: fix the code there",
        True,
    ),
    "not-callable": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.count"/>',
        {},
        "61: onAction 'mossgrove.callbacks.count' of <button> 'b' names "
        "mossgrove.callbacks.count, which is an object of type int, not a function: name a "
        "function",
        False,
    ),
    "not-a-dotted-name": (
        '<button id="b" label="B" onAction="run"/>',
        {},
        "61: onAction 'run' of <button> 'b' is not a dotted name, module.function, and the host "
        "calls a callback by that name: write the function's module before it "
        "(mossgrove.plot.on_click)",
        False,
    ),
    "white-space-around-the-name": (
        '<button id="b" label="B" onAction=" mossgrove.callbacks.run"/>',
        {},
        "61: onAction ' mossgrove.callbacks.run' of <button> 'b' has white space around the "
        "name, and the host looks the name up as it is written: remove the white space",
        False,
    ),
    "missing-at-three-places": (
        '<button id="b" label="B" onAction="mossgrove.callbacks.nothing"/>'
        '<button id="c" label="C" onAction="mossgrove.callbacks.nothing"/>'
        '<button id="d" label="D" onAction="mossgrove.callbacks.nothing"/>',
        {},
        "61: onAction 'mossgrove.callbacks.nothing' of <button> 'b' names "
        "mossgrove.callbacks.nothing, and mossgrove.callbacks has no nothing "
        "({startup}callbacks.py): define nothing there, or correct the name (and at 2 other "
        "places)",
        False,
    ),
    "image-missing": (
        '<button id="b" label="B" image="export.png"/>',
        {},
        "61: image 'export.png' of <button> 'b' names the file {ribbon}export.png, which is not "
        "there: add the image to the package's ribbon folder, or correct the name",
        False,
    ),
    "image-not-an-image": (
        '<button id="b" label="B" image="notes.png"/>',
        {"extra": "write('ribbon/notes.png', b'to do: draw the icon')"},
        "61: image 'notes.png' of <button> 'b' names the file {ribbon}notes.png, which is not an "
        "image that the host's loader takes (PNG, BMP, JPEG, GIF or ICO): save it as a PNG",
        False,
    ),
    "image-an-svg": (
        '<button id="b" label="B" image="chart.svg"/>',
        {"extra": "write('ribbon/chart.svg', b'<svg xmlns=\"http://www.w3.org/2000/svg\"/>')"},
        "61: image 'chart.svg' of <button> 'b' names the file {ribbon}chart.svg, which is an "
        "SVG, and the host's loader takes PNG, BMP, JPEG, GIF or ICO: save it as a PNG",
        False,
    ),
    "image-a-folder": (
        '<button id="b" label="B" image="icons"/>',
        {"extra": "os.makedirs(os.path.join(folder, 'ribbon', 'icons'))"},
        "61: image 'icons' of <button> 'b' names {ribbon}icons, which is a folder, not an image: "
        "name the image's file",
        False,
    ),
    "image-outside-the-ribbon-folder": (
        '<button id="b" label="B" image="../reload.png"/>',
        {"extra": f"write('reload.png', {png()!r})"},
        "61: image '../reload.png' of <button> 'b' names a file outside the ribbon document's "
        "folder ({folder}" + os.sep + "ribbon), which the installed package may not hold: put "
        "the image in that folder",
        False,
    ),
    "image-without-a-loader": (
        '<button id="b" label="B" image="reload.png"/>',
        {"root": ROOT},
        "61: image 'reload.png' of <button> 'b' is loaded by the loadImage callback, and "
        '<customUI> names none, so Office shows no image: add loadImage="pyxll.load_image" to '
        "<customUI>",
        False,
    ),
}


@pytest.mark.parametrize(
    ("controls", "options", "message", "traceback"), MISSES.values(), ids=MISSES.keys()
)
def test_a_missing_name_is_its_own_verdict_exit_3(
    controls: str, options: dict[str, str], message: str, traceback: bool, tmp_path: Path
) -> None:
    done = run_child(setup(controls, **options), tmp_path)
    assert done.returncode == 3, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == expected(INCOMPLETE + message, tmp_path)
    if traceback:
        assert done.stderr.count("Traceback (most recent call last):") == 1
        assert 'callbacks.py", line 2, in <module>' in done.stderr
        assert "_startup_check" not in done.stderr
    else:
        assert done.stderr == ""


def test_json_counts_and_lists_each_miss(tmp_path: Path) -> None:
    controls = (
        '<button id="b" label="B" onAction="mossgrove.callbacks.nothing" image="reload.png"/>'
        '<button id="c" label="C" onAction="mossgrove.callbacks.run" image="export.png"/>'
    )
    done = run_child(setup(controls), tmp_path, "--json")
    assert done.returncode == 3, done.stderr
    report = json.loads(done.stdout)
    assert report["started"] is False
    ribbon = report["ribbon"]
    assert (ribbon["callbacks"], ribbon["images"], ribbon["unchecked"]) == (2, 1, [])
    assert [(f["step"], f["message"].split(": ", 1)[1][:40]) for f in report["failures"]] == [
        ("the ribbon's callbacks and images", "onAction 'mossgrove.callbacks.nothing' o"),
        ("the ribbon's callbacks and images", "image 'export.png' of <button> 'c' names"),
    ]


def test_the_host_callbacks_are_not_checked_where_its_package_is_missing(
    tmp_path: Path,
) -> None:
    controls = (
        '<button id="b" label="B" onAction="pyxll.reload"/>'
        '<button id="c" label="C" onAction="pyxll.reload"/>'
        '<button id="d" label="D" onAction="pyxll.about"/>'
        '<button id="e" label="E" onAction="mossgrove.callbacks.run"/>'
    )
    # Where the host's package is not installed, the import system finds none.
    hidden = "sys.modules['pyxll'] = None"
    done = run_child(setup(controls, extra=hidden), tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == STARTED + (
        "1 callback and 0 images resolved, 3 callbacks of the host's own not checked (its "
        "package pyxll is not installed here)"
    )
    # The document's loadImage is one of them; each is named once.
    assert (
        "  names  1 callback and 0 images resolved; not checked: pyxll.load_image, "
        "pyxll.reload, pyxll.about"
    ) in lines


def test_a_miss_beside_a_lost_module_is_named_with_it_exit_1(tmp_path: Path) -> None:
    controls = '<button id="b" label="B" onAction="mossgrove.callbacks.nothing"/>'
    lose_plot = "startup_module('plot', 'raise ValueError(1)\\n')"
    done = run_child(setup(controls, extra=lose_plot), tmp_path, "--json")
    assert done.returncode == 1
    report = json.loads(done.stdout)
    assert report["verdict"].startswith(
        "mossgrove will start without mossgrove.plot, with its ribbon incomplete: import of "
        "mossgrove.plot failed at "
    )
    assert [m["name"] for m in report["modules"] if not m["imported"]] == ["mossgrove.plot"]
    assert report["ribbon"]["groups"] == ["g"]


def test_a_document_that_office_refuses_has_its_names_left_alone(tmp_path: Path) -> None:
    # Office drops the ribbon: what its controls name does not matter.
    controls = '<button id="b" label="B" onAction="mossgrove.callbacks.nothing" size="huge"/>'
    done = run_child(setup(controls), tmp_path)
    assert done.returncode == 1
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith("mossgrove will start without its ribbon: ")
    assert "nothing" not in verdict


def test_the_shipped_ribbon_names_nothing_that_is_missing() -> None:
    # The package's own document: every name it holds resolves.
    from mossgrove import pyxll
    from mossgrove._startup_check import ribbon_document, ribbon_names

    path, text = pyxll.ribbon()
    checked = ribbon_document.check_document(path, text)
    assert checked.findings == []
    resolution = ribbon_names.resolve(path, checked.references)
    assert resolution.findings == []
    assert (resolution.callbacks, resolution.images) == (
        len({r.value for r in checked.references if r.kind == "callback"}),
        len({r.value for r in checked.references if r.kind == "image"}),
    )

"""What the ribbon document names, looked up as the host looks it up when
Office asks for it: a callback by its dotted name (its module imported, the
function found in it), an image by its file beside the document, which the
document's loadImage callback loads.

A name that is not there costs no start: Office shows the ribbon, and the
control fails when it is used, in front of the user. Each miss is one finding
at the first place that names it.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
from dataclasses import dataclass, field

from .report import Cost, Finding
from .ribbon_document import Reference, shown
from .steps import Step, run_step

# The host's own package: its callbacks (pyxll.reload, pyxll.load_image) are
# looked up there where it is installed.
HOST_PACKAGE = "pyxll"
STEP = "the ribbon's callbacks and images"

# The formats of the host's image loader, by their first bytes. The host's
# package lists none: it shows pyxll.load_image with a PNG and says it
# returns a COM IPicture; the others are what Windows makes an IPicture of.
IMAGE_FORMATS = (
    (b"\x89PNG\r\n\x1a\n", "PNG"),
    (b"BM", "BMP"),
    (b"\xff\xd8\xff", "JPEG"),
    (b"GIF87a", "GIF"),
    (b"GIF89a", "GIF"),
    (b"\x00\x00\x01\x00", "ICO"),
)
FORMAT_NAMES = "PNG, BMP, JPEG, GIF or ICO"


@dataclass
class Resolution:
    """The findings of the names that are missing, and how many distinct
    callbacks and images were found; the host's callbacks left unchecked."""

    findings: list[Finding] = field(default_factory=list)
    callbacks: int = 0
    images: int = 0
    unchecked: list[str] = field(default_factory=list)


@dataclass
class _Miss:
    """One name that is not there: the first reference to it, the problem, and
    how many other references name it."""

    first: Reference
    problem: str
    others: int = 0
    traceback: list[dict[str, object]] = field(default_factory=list)
    traceback_text: str = ""


class _Lookup:
    def __init__(self, document: str) -> None:
        self.folder = os.path.dirname(os.path.abspath(document))
        # Per module: None when it imported, else its import's failure.
        self.modules: dict[str, Finding | bool | None] = {}
        self.host_installed: bool | None = None

    def import_module(self, name: str) -> Finding | bool | None:
        """None: imported; False: not there; else the failure of its import."""
        if name not in self.modules:
            step = Step(f"import of {name}", f"import {name}", f"importing {name}")
            outcome = run_step(step, lambda: importlib.import_module(name), Cost.RIBBON_INCOMPLETE)
            error = outcome.error
            if (
                isinstance(error, ModuleNotFoundError)
                and error.name
                and is_within(name, error.name)
            ):
                self.modules[name] = False
            else:
                self.modules[name] = outcome.findings[0] if outcome.failed else None
        return self.modules[name]

    def callback(self, dotted: str) -> tuple[str, Finding | None] | None:
        """What is wrong with the callback's name, and the failure of its
        module's import if that is it; None when it names a function."""
        if dotted != dotted.strip():
            return (
                "has white space around the name, and the host looks the name up as it is "
                "written: remove the white space",
                None,
            )
        parts = dotted.split(".")
        if len(parts) < 2 or not all(part.isidentifier() for part in parts):
            return (
                "is not a dotted name, module.function, and the host calls a callback by "
                "that name: write the function's module before it (mossgrove.plot.on_click)",
                None,
            )
        # The module is the longest leading part that imports: a function may
        # stand in a class of its module (module.Class.method).
        for cut in range(len(parts) - 1, 0, -1):
            module_name = ".".join(parts[:cut])
            imported = self.import_module(module_name)
            if imported is False:
                continue
            if imported is not None:
                return (f"names {dotted}, and the {imported.message}: fix the code there", imported)
            found: object = sys.modules[module_name]
            for index in range(cut, len(parts)):
                if not hasattr(found, parts[index]):
                    owner = ".".join(parts[:index])
                    where = getattr(found, "__file__", None) if index == cut else None
                    at = f" ({where})" if where else ""
                    if index == cut and hasattr(found, "__path__"):
                        return (
                            f"names {dotted}, and there is no module {owner}.{parts[index]}, "
                            f"nor a {parts[index]} in the package {owner}{at}: correct the name",
                            None,
                        )
                    return (
                        f"names {dotted}, and {owner} has no {parts[index]}{at}: define "
                        f"{parts[index]} there, or correct the name",
                        None,
                    )
                found = getattr(found, parts[index])
            if not callable(found):
                return (
                    f"names {dotted}, which is an object of type {type(found).__name__}, not a "
                    "function: name a function",
                    None,
                )
            return None
        return (
            f"names {dotted}, and no module {parts[0]} is installed in this interpreter: "
            "correct the name, or install the module",
            None,
        )

    def image(self, name: str) -> str | None:
        """What is wrong with the image's file; None when it is an image the
        host's loader takes."""
        if os.path.isabs(name) or os.path.splitdrive(name)[0]:
            return (
                "names the file by an absolute path, which the installed package does not "
                f"hold: put the image in the ribbon document's folder ({self.folder}) and name "
                "it relative to the document"
            )
        path = os.path.normpath(os.path.join(self.folder, name))
        if os.path.commonpath([self.folder, path]) != self.folder:
            return (
                f"names a file outside the ribbon document's folder ({self.folder}), which "
                "the installed package may not hold: put the image in that folder"
            )
        if os.path.isdir(path):
            return f"names {path}, which is a folder, not an image: name the image's file"
        try:
            with open(path, "rb") as image:
                start = image.read(16)
        except FileNotFoundError:
            return (
                f"names the file {path}, which is not there: add the image to the package's "
                "ribbon folder, or correct the name"
            )
        except OSError as error:
            return f"names the file {path}, which cannot be read ({error.strerror}): fix it"
        if any(start.startswith(magic) for magic, _ in IMAGE_FORMATS):
            return None
        if start.lstrip().startswith((b"<?xml", b"<svg")):
            return (
                f"names the file {path}, which is an SVG, and the host's loader takes "
                f"{FORMAT_NAMES}: save it as a PNG"
            )
        return (
            f"names the file {path}, which is not an image that the host's loader takes "
            f"({FORMAT_NAMES}): save it as a PNG"
        )


def resolve(document: str, references: list[Reference]) -> Resolution:
    """Looks up every callback and image that the document at the path names."""
    lookup = _Lookup(document)
    resolution = Resolution()
    misses: dict[tuple[str, str], _Miss] = {}
    found: dict[tuple[str, str], bool] = {}
    load_image = next(
        (r for r in references if r.element == "customUI" and r.attribute == "loadImage"), None
    )
    for reference in references:
        key = (reference.kind, reference.value)
        if key in misses:
            misses[key].others += 1
            continue
        if key in found:
            continue
        if reference.kind == "image":
            problem = lookup.image(reference.value)
            if problem is None and load_image is None:
                problem = (
                    "is loaded by the loadImage callback, and <customUI> names none, so Office "
                    'shows no image: add loadImage="pyxll.load_image" to <customUI>'
                )
            failure = None
        else:
            if reference.value.partition(".")[0] == HOST_PACKAGE and not host_installed(lookup):
                if reference.value not in resolution.unchecked:
                    resolution.unchecked.append(reference.value)
                continue
            result = lookup.callback(reference.value)
            problem, failure = result if result is not None else (None, None)
        if problem is None:
            found[key] = True
            continue
        miss = _Miss(reference, problem)
        # The failing import's traceback is shown once, with its first miss.
        if (
            failure is not None
            and failure.traceback_text
            and not any(m.traceback_text == failure.traceback_text for m in misses.values())
        ):
            miss.traceback, miss.traceback_text = failure.traceback, failure.traceback_text
        misses[key] = miss
    resolution.callbacks = sum(1 for kind, _ in found if kind == "callback")
    resolution.images = sum(1 for kind, _ in found if kind == "image")
    for miss in misses.values():
        reference = miss.first
        elsewhere = (
            f" (and at {miss.others} other place{'' if miss.others == 1 else 's'})"
            if miss.others
            else ""
        )
        control = "" if reference.control == "?" else f" {shown(reference.control)}"
        resolution.findings.append(
            Finding(
                STEP,
                Cost.RIBBON_INCOMPLETE,
                f"{document}:{reference.line}:{reference.column}: {reference.attribute} "
                f"{shown(reference.value)} of <{reference.element}>{control} {miss.problem}"
                f"{elsewhere}",
                miss.traceback,
                miss.traceback_text,
            )
        )
    return resolution


def is_within(name: str, package: str) -> bool:
    return name == package or name.startswith(f"{package}.")


def host_installed(lookup: _Lookup) -> bool:
    if lookup.host_installed is None:
        lookup.host_installed = importlib.util.find_spec(HOST_PACKAGE) is not None
    return lookup.host_installed

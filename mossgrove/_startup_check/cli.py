"""The command line: the arguments, the run of the check, the exit status."""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import os
import subprocess
import sys
import traceback
from collections.abc import Sequence

from .environment import install_hint, package_dir, requires_python, satisfies, shadowed_by
from .host_load import TIME_LIMIT
from .host_startup import run_check
from .progress import Progress, TextProgress, print_tracebacks
from .report import DISTRIBUTION, Cost, Finding, Report
from .steps import Interrupted, describe_exception

# Exit status; 2, for bad arguments, is argparse's own. 3: it starts, ribbon
# and all, but a callback or an image that the ribbon names is missing.
EXIT_STARTED, EXIT_FAILED, EXIT_INCOMPLETE, EXIT_INTERRUPTED = 0, 1, 3, 130


def program_name() -> str:
    """The name the check was invoked by: the console script's, or python -m mossgrove."""
    name = os.path.basename(sys.argv[0] if sys.argv else "")
    name = name[:-4] if name.lower().endswith(".exe") else name
    if not name or name == "-c" or name.endswith(".py"):
        return f"python -m {DISTRIBUTION}"
    return name


def installed_version() -> str:
    try:
        return importlib.metadata.version(DISTRIBUTION) or "(version unknown)"
    except importlib.metadata.PackageNotFoundError:
        return f"(not installed in this interpreter, {sys.executable})"
    except Exception as error:
        return f"(version unreadable: {describe_exception(error)})"


EPILOG = """\
exit status:
  0    the host will start all of mossgrove
  1    it will not, or will start without a module or without its ribbon, or
       the check itself failed; the last line says which
  2    the arguments were wrong
  3    it will start, ribbon and all, but a callback or an image that the
       ribbon names is missing: that control fails when used
  130  interrupted (Ctrl-C)
"""


def positive_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = 0.0
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds above 0: {text!r}")
    return seconds


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=program_name(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Runs the PyXLL host's start-up against the mossgrove installed in this\n"
            "interpreter, without Excel: runs the host's load of the built module in a\n"
            "child process (a crash or a hang there is a verdict), loads the distribution's\n"
            "pyxll entry points, calls modules() and imports every module it names, calls\n"
            "ribbon(), then checks the document as Office reads it (ASCII, well-formed,\n"
            "Office's customUI schema) and looks up the callbacks and images it names, and,\n"
            "on Windows, that the built module needs no DLL that Excel's process would not\n"
            "find. Prints each step with its time as the step ends, and ends with a\n"
            "verdict line."
        ),
        epilog=EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {installed_version()}")
    parser.add_argument(
        "--time-limit",
        type=positive_seconds,
        default=TIME_LIMIT,
        metavar="SECONDS",
        help=(
            "how long the host's load of the built module, run in a child process, may take "
            f"before the check calls it a hang (default {TIME_LIMIT:g})"
        ),
    )
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--quiet", action="store_true", help="print only the verdict line")
    output.add_argument(
        "--json", action="store_true", help="print the report as one JSON object on standard output"
    )
    return parser.parse_args(argv)


def check(arguments: argparse.Namespace, argv: list[str]) -> int:
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        report = Report(python=sys.executable)
        hint = install_hint(None)
        report.failures.append(
            Finding(
                "",
                Cost.NOT_STARTED,
                f"the distribution {DISTRIBUTION} is not installed in this interpreter "
                f"({sys.executable}, Python {sys.version.split()[0]}); "
                f"{hint if hint.startswith('it cannot') else 'install it with: ' + hint}",
            )
        )
        return finish(report, arguments)

    specifier, _ = requires_python(distribution)
    if specifier and satisfies(sys.version_info[:3], specifier) is False:
        # Installed against its Requires-Python (pip's --ignore-requires-python,
        # or files copied in): its module is built for another version.
        report = Report(python=sys.executable)
        report.failures.append(
            Finding(
                "",
                Cost.NOT_STARTED,
                f"{DISTRIBUTION} {distribution.version} in this interpreter ({sys.executable}) "
                f"was installed against its Requires-Python; {install_hint(distribution)}",
            )
        )
        return finish(report, arguments)

    installed = shadowed_by(distribution)
    if installed is not None:
        if sys.flags.safe_path:
            # Already away from the working directory: the folder comes from
            # PYTHONPATH or the like, and running again would meet it again.
            report = Report(python=sys.executable)
            report.failures.append(
                Finding(
                    "",
                    Cost.NOT_STARTED,
                    f"{package_dir()} shadows the installed {DISTRIBUTION} at {installed}: "
                    f"take it off sys.path (PYTHONPATH)",
                )
            )
            return finish(report, arguments)
        if not arguments.quiet:
            print(
                f"note: {package_dir()} shadows the installed {DISTRIBUTION} at {installed}; "
                f"checking the installed one, as python -P -m {DISTRIBUTION} and "
                f"{DISTRIBUTION}-check do",
                file=sys.stderr,
                flush=True,
            )
        command = [sys.executable, "-P", "-m", DISTRIBUTION, *argv]
        return subprocess.run(command, check=False).returncode

    progress = Progress() if arguments.json or arguments.quiet else TextProgress()
    return finish(run_check(distribution, progress, arguments.time_limit), arguments)


def check_failed(error: BaseException, arguments: argparse.Namespace) -> int:
    """The check itself failed: the verdict says where, and the exit status is 1."""
    frames = traceback.extract_tb(error.__traceback__)
    here = os.path.dirname(__file__)
    own = [frame for frame in frames if os.path.dirname(frame.filename) == here] or frames
    place = f" (in {own[-1].name}, {own[-1].filename}:{own[-1].lineno})" if own else ""
    report = Report(python=sys.executable)
    report.failures.append(
        Finding(
            "the start-up check",
            Cost.NOT_CHECKED,
            f"the start-up check itself failed{place}: {describe_exception(error)}",
        )
    )
    return finish(report, arguments)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the check; the console script mossgrove-check calls this."""
    argv = list(sys.argv[1:] if argv is None else argv)
    # What a failure before the arguments are parsed reports by.
    arguments = argparse.Namespace(json="--json" in argv, quiet="--quiet" in argv)
    try:
        arguments = parse_arguments(argv)
        for stream in (sys.stdout, sys.stderr):
            # A path the console's code page cannot show must not fail the report.
            if hasattr(stream, "reconfigure"):
                stream.reconfigure(errors="backslashreplace")
        return check(arguments, argv)
    except SystemExit:
        raise  # argparse's, after --help, --version or bad arguments
    except KeyboardInterrupt as interrupt:
        doing = f" while {interrupt.doing}" if isinstance(interrupt, Interrupted) else ""
        sys.stdout.flush()
        print(f"{program_name()}: interrupted{doing}", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BaseException as error:
        return check_failed(error, arguments)


def finish(report: Report, arguments: argparse.Namespace) -> int:
    if arguments.json:
        print(json.dumps(report.to_json()))
    elif arguments.quiet:
        print(report.verdict())
    else:
        print_tracebacks(report)
        print(report.verdict())
    if report.started:
        return EXIT_STARTED
    return EXIT_INCOMPLETE if report.incomplete else EXIT_FAILED

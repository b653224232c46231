"""The suite's process start makes a start again only where Wine failed it
before the child ran, and never hides any other failure."""

from __future__ import annotations

import subprocess
import sys
from typing import Any

import child_processes
import pytest


class WineStartFailure(OSError):
    """What CreateProcess raises under Wine when its start of the process failed."""

    winerror = child_processes.ERROR_INTERNAL_ERROR


class OtherWindowsError(OSError):
    winerror = 2  # ERROR_FILE_NOT_FOUND


@pytest.mark.parametrize(
    ("failures", "raised"),
    [
        pytest.param([], None, id="started-at-once"),
        pytest.param([WineStartFailure], None, id="wine-failed-once"),
        pytest.param([WineStartFailure] * 2, None, id="wine-failed-twice"),
        pytest.param([WineStartFailure] * 3, WineStartFailure, id="wine-failed-every-time"),
        pytest.param([OtherWindowsError], OtherWindowsError, id="another-windows-error"),
        pytest.param([FileNotFoundError], FileNotFoundError, id="no-such-program"),
        pytest.param([WineStartFailure, PermissionError], PermissionError, id="then-another"),
    ],
)
def test_only_a_start_that_wine_failed_is_made_again(
    monkeypatch: pytest.MonkeyPatch, failures: list[type[OSError]], raised: type[OSError] | None
) -> None:
    starts: list[list[str]] = []
    real_run = subprocess.run

    def run(command: list[str], **options: Any) -> subprocess.CompletedProcess[Any]:
        starts.append(command)
        if len(starts) <= len(failures):
            raise failures[len(starts) - 1]("the start failed")
        return real_run(command, **options)

    monkeypatch.setattr(child_processes.subprocess, "run", run)
    command = [sys.executable, "-c", "print('ran')"]
    if raised is None:
        done = child_processes.run(command, capture_output=True, text=True, check=True)
        assert done.stdout == "ran\n"
        assert len(starts) == len(failures) + 1
    else:
        with pytest.raises(raised):
            child_processes.run(command, capture_output=True, text=True)
        assert len(starts) == len(failures)

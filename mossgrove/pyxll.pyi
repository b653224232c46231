"""The start-up module that the PyXLL host imports."""

def modules() -> list[str]:
    """Returns the modules that PyXLL should load on startup."""

def ribbon() -> tuple[str, str]:
    """Return the ribbon xml documents."""

"""morv: drive a morv-tervala-ondrith detector service from Python.

    client = morv.Client("http://127.0.0.1:22000")
    with morv.Stream("tcp://127.0.0.1:22001") as stream:
        client.wait_for_receiver()
        client.set_exposure(1000)
        client.start()
        series = stream.next_series(timeout=30)
    series.events["x"]          # a NumPy array

See docs/python.md.
"""

import os

# From a checkout (PYTHONPATH=python) the compiled part lives in the build tree; installed, it
# lies beside these modules.
_build = os.environ.get("MORV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
_built = os.path.join(os.path.abspath(_build), "python", "morv")
if os.path.isdir(_built):
    __path__.append(_built)  # noqa: F821 (a package's own search path)

from morv.control import Client, ControlError  # noqa: E402
from morv.files import open_series  # noqa: E402
from morv.series import FIELDS, Series  # noqa: E402
from morv.stream import Stream, StreamError  # noqa: E402

__all__ = ["Client", "ControlError", "FIELDS", "Series", "Stream", "StreamError", "open_series"]

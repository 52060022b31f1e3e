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

# In a source tree (PYTHONPATH=python) the compiled part and the version live in the build
# folder: MORV_BUILD_DIR, else build/ of the tree. An installed package has them beside these
# modules and looks nowhere else.
_here = os.path.dirname(os.path.abspath(__file__))
if os.path.isfile(os.path.join(_here, "..", "CMakeLists.txt")):
    _build = os.environ.get("MORV_BUILD_DIR") or os.path.join(_here, "..", "..", "build")
    _built = os.path.join(os.path.abspath(_build), "python", "morv")
    if os.path.isdir(_built):
        __path__.append(_built)  # noqa: F821 (a package's own search path)

try:
    from morv._version import __version__
except ImportError:  # a source tree not built yet
    __version__ = "0+unknown"

from morv.control import Client, ControlError  # noqa: E402
from morv.files import open_series  # noqa: E402
from morv.follow import Following  # noqa: E402
from morv.histogram import histogram, histogram2d  # noqa: E402
from morv.series import FIELDS, Series  # noqa: E402
from morv.stream import Stream, StreamError  # noqa: E402

__all__ = ["__version__", "Client", "ControlError", "FIELDS", "Following", "Series", "Stream", "StreamError",
           "histogram", "histogram2d", "open_series"]

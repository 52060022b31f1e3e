#!/usr/bin/env bash
# `pip install --no-build-isolation ./python` into a fresh virtual environment made from Debian's
# python3 with --system-site-packages, from a clean checkout of the tree (a clone, with the work
# not yet committed laid over it, and no build folder): the package builds its compiled part,
# installs with its distribution metadata and version, and imports from the environment alone.
# Exits 77 (skipped) where python3-venv is missing.
# Usage: pip_install_test.sh <source-dir>
set -euo pipefail

source=$(cd "$1" && pwd)
python=/usr/bin/python3
if ! "$python" -c 'import ensurepip' 2>/dev/null; then
  echo "SKIPPED: $python cannot make virtual environments (Debian's python3-venv is missing; scripts/install-deps installs it)"
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morv-pip-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

git clone -q "$source" "$scratch/src"
(cd "$source" && git ls-files -z --modified --others --exclude-standard) |
  (cd "$source" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
  tar -C "$source" --null -T - -cf - | tar -C "$scratch/src" -xf -
(cd "$source" && git ls-files -z --deleted) | (cd "$scratch/src" && xargs -0r rm -f)

"$python" -m venv --system-site-packages "$scratch/venv"
export PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
if ! "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index "$scratch/src/python" >"$scratch/pip.log" 2>&1; then
  tail -n 60 "$scratch/pip.log"
  echo "FAIL: pip install failed"
  exit 1
fi
# The package must not lean on the tree it came from.
rm -rf "$scratch/src"

commit=$(git -C "$source" rev-parse HEAD)
cd "$scratch"
env -u MORV_BUILD_DIR -u PYTHONPATH "$scratch/venv/bin/python" - "$scratch/venv" "$commit" <<'PY'
import importlib.metadata, os, re, sys
import morv, morv._morv
venv, commit = sys.argv[1:]
failures = []
def check(ok, what):
    if not ok:
        failures.append(what)
version = importlib.metadata.version("morv")
check(morv.__version__ == version, f"morv.__version__ {morv.__version__!r} is not the distribution's {version!r}")
found = re.fullmatch(r"\d+(\.\d+)*\.post(\d+)\+g([0-9a-f]+)", version)
check(found and commit.startswith(found.group(3)), f"version {version!r} is not <release>.post<time>+g<commit {commit[:12]}>")
for module in (morv, morv._morv):
    check(os.path.realpath(module.__file__).startswith(os.path.realpath(venv) + os.sep), f"{module.__name__} from {module.__file__}")
check(len(morv.__path__) == 1, f"the package searches {morv.__path__}")
check(os.path.isfile(os.path.join(os.path.dirname(morv.__file__), "py.typed")), "no py.typed")
check(morv.series.stream_dtype(None).itemsize == 20, "the compiled part gives no row type")
files = {str(f) for f in importlib.metadata.files("morv")}
check(any(f.startswith("morv/_morv.") for f in files), f"the extension is not in the distribution's files: {sorted(files)}")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
PY
echo "installed morv $("$scratch/venv/bin/python" -c 'import morv; print(morv.__version__)') with pip"

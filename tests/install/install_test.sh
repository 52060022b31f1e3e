#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR with the package's prefix and checks the layout, that
# the installed service runs without the build tree, that it does not find the simulator unless
# told to, and that the Debian package holds the same files with dependencies and scripts.
# Usage: install_test.sh <build-dir>
set -euo pipefail
# Under pipefail, `producer | grep -q` fails whenever grep quits at its first match before the
# producer has written everything (the producer then dies of SIGPIPE): output that is searched is
# taken into a variable first.

build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morv-install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- cmake --install into DESTDIR, package prefix /usr -------------------------------------
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >"$scratch/install.log"
root="$scratch/root/usr"
for f in bin/morv-tervala-ondrith bin/morv-receive lib/morv-tervala-ondrith/sim/libscTDC.so.1 \
    lib/systemd/system/morv-tervala-ondrith.service share/morv-tervala-ondrith/examples/simulator.ini \
    share/doc/morv-tervala-ondrith/README.md share/doc/morv-tervala-ondrith/operations.md \
    share/doc/morv-tervala-ondrith/openapi.yaml; do
  [ -e "$root/$f" ] || fail "installed tree lacks /usr/$f"
done
# Nothing the loader searches by default may hold the simulator.
if [ -n "$(find "$root/lib" -maxdepth 2 -name 'libscTDC.so*' -not -path '*/morv-tervala-ondrith/*')" ]; then
  fail "the simulated libscTDC is installed where the loader searches"
fi

# No run path: the loader alone decides which libscTDC.so.1 the service gets.
for b in morv-tervala-ondrith morv-receive; do
  dynamic=$(readelf -d "$root/bin/$b")
  if grep -Eq 'R(UN)?PATH' <<<"$dynamic"; then
    fail "installed $b carries a run path: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
  fi
done

# The installed service runs on the installed simulator when pointed at it, from anywhere.
version=$(cd "$scratch" && LD_LIBRARY_PATH="$root/lib/morv-tervala-ondrith/sim" "$root/bin/morv-tervala-ondrith" version -structured) ||
  fail "installed morv-tervala-ondrith version failed"
grep -q '"application_name":"morv-tervala-ondrith"' <<<"$version" || fail "unexpected version output: $version"
# ... and without that, the loader does not find a libscTDC.so.1 (this host has no vendor library).
cached=$(ldconfig -p)
if ! grep -q 'libscTDC\.so\.1' <<<"$cached"; then
  if (cd "$scratch" && env -u LD_LIBRARY_PATH "$root/bin/morv-tervala-ondrith" version >/dev/null 2>&1); then
    fail "the installed service found a libscTDC.so.1 without being told where"
  fi
fi
"$root/bin/morv-receive" -h >/dev/null 2>&1 || [ $? -ne 127 ] || fail "installed morv-receive does not start"

# The Python package, where Debian's python3 looks, imports with its extension from the installed
# tree alone.
pydir=$(/usr/bin/python3 -c 'import sys; print(f"lib/python3.{sys.version_info.minor}/dist-packages")')
for f in morv/__init__.py morv/stream.py morv/files.py; do
  [ -e "$root/$pydir/$f" ] || fail "installed tree lacks /usr/$pydir/$f"
done
imported=$(cd "$scratch" && env -u MORV_BUILD_DIR PYTHONPATH="$root/$pydir" /usr/bin/python3 -c \
  'import morv, morv._morv; print(morv._morv.__file__)') || fail "the installed package morv does not import"
[[ "$imported" == "$root/$pydir/morv/_morv."*.so ]] || fail "morv._morv imported from elsewhere: $imported"

# --- the Debian package ----------------------------------------------------------------------
if ! command -v dpkg-deb >/dev/null; then
  echo "dpkg-deb not found: package checks skipped" >&2
else
  (cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
  }
  deb=$(find "$scratch/pkg" -maxdepth 1 -name 'morv-tervala-ondrith_*.deb' | head -n 1)
  if [ -z "$deb" ]; then
    fail "no .deb produced"
  else
    contents=$(dpkg-deb --contents "$deb")
    for f in ./usr/bin/morv-tervala-ondrith ./usr/bin/morv-receive \
        ./usr/lib/morv-tervala-ondrith/sim/libscTDC.so.1 ./usr/lib/systemd/system/morv-tervala-ondrith.service \
        ./usr/share/morv-tervala-ondrith/examples/simulator.ini ./usr/share/doc/morv-tervala-ondrith/operations.md \
        ./usr/share/doc/morv-tervala-ondrith/openapi.yaml; do
      grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
    done
    grep -q " ./usr/$pydir/morv/__init__.py\$" <<<"$contents" || fail "package lacks the Python package morv"
    grep -Eq " ./usr/$pydir/morv/_morv\..*\.so\$" <<<"$contents" || fail "package lacks the extension morv._morv"
    grep -q 'libscTDC.so.1 ->' <<<"$contents" && fail "package ships a soname link into a loader path"
    depends=$(dpkg-deb --field "$deb" Depends)
    for p in libzmq5 libstdc++6 libc6 adduser; do
      grep -q "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
    done
    grep -qi 'sctdc' <<<"$depends" && fail "Depends names the vendor library: $depends"
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -q '^./postinst$' <<<"$scripts" || fail "package has no postinst"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package checks passed"

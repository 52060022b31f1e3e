#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR with the package's prefix and checks the layout, that
# the installed service runs without the build tree, that it does not find the simulator unless
# told to, and that the Debian package holds the same files with dependencies and scripts, a
# version that names the commit, Debian's hardening in its binaries and nothing lintian objects to.
# Usage: install_test.sh <build-dir> <source-dir>
set -euo pipefail
# Under pipefail, `producer | grep -q` fails whenever grep quits at its first match before the
# producer has written everything (the producer then dies of SIGPIPE): output that is searched is
# taken into a variable first.

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morv-install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- cmake --install into DESTDIR, package prefix /usr -------------------------------------
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >"$scratch/install.log"
root="$scratch/root/usr"
for f in bin/morv-tervala-ondrith bin/morv-receive lib/morv-tervala-ondrith/sim/libscTDC.so.1 \
    lib/systemd/system/morv-tervala-ondrith.service share/morv-tervala-ondrith/examples/simulator.ini \
    share/doc/morv-tervala-ondrith/README.md share/doc/morv-tervala-ondrith/docs/index.md \
    share/doc/morv-tervala-ondrith/docs/operations.md share/doc/morv-tervala-ondrith/docs/openapi.yaml share/doc/morv-tervala-ondrith/copyright \
    share/doc/morv-tervala-ondrith/changelog.gz share/man/man1/morv-tervala-ondrith.1.gz \
    share/man/man1/morv-receive.1.gz; do
  [ -e "$root/$f" ] || fail "installed tree lacks /usr/$f"
done
# The engineering notes are for developers, not for the installed guide.
for f in "$source"/docs/engineering/*.md; do
  [ ! -e "$root/share/doc/morv-tervala-ondrith/docs/$(basename "$f")" ] || fail "installed the engineering note $(basename "$f")"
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

# The Python package, where Debian's python3 looks (its policy's folder for /usr, the versioned
# one for any other prefix), imports with its extension from the installed tree alone.
# Sanitizer builds leave the package out (MORV_EXPECT_PYTHON=0) and go without Debian's hardening
# (MORV_EXPECT_HARDENING=0); the build says which.
pydir=lib/python3/dist-packages
versioned=$(/usr/bin/python3 -c 'import sys; print(f"lib/python3.{sys.version_info.minor}/dist-packages")')
if [ "${MORV_EXPECT_PYTHON:-1}" = 1 ]; then
  DESTDIR="$scratch/local" cmake --install "$build" --prefix /usr/local >"$scratch/install-local.log"
  for tree in "$root/$pydir" "$scratch/local/usr/local/$versioned"; do
    for f in morv/__init__.py morv/stream.py morv/files.py morv/_version.py morv/py.typed; do
      [ -e "$tree/$f" ] || fail "installed tree lacks $tree/$f"
    done
    imported=$(cd "$scratch" && env -u MORV_BUILD_DIR PYTHONPATH="$tree" /usr/bin/python3 -c \
      'import morv, morv._morv; print(morv._morv.__file__)') || fail "the package morv in $tree does not import"
    [[ "$imported" == "$tree/morv/_morv."*.so ]] || fail "morv._morv imported from elsewhere: $imported"
    installed_version=$(cd "$scratch" && env -u MORV_BUILD_DIR PYTHONPATH="$tree" /usr/bin/python3 -c \
      'import morv; print(morv.__version__)') || true
    [[ "$installed_version" =~ ^[0-9]+(\.[0-9]+)*(\.post[0-9]+)?(\+g[0-9a-f]+)?$ ]] ||
      fail "the package in $tree has no PEP 440 version: $installed_version"
  done
  [ ! -e "$root/$versioned" ] || fail "the prefix /usr has the versioned $versioned"
  [ ! -e "$scratch/local/usr/local/$pydir" ] || fail "the prefix /usr/local has $pydir, which Debian's python3 does not read"
fi
[ -z "$(find "$scratch/root" "$scratch/local" -name __pycache__)" ] || fail "the install ships byte code"
[ ! -e "$root/share/lintian/overrides" ] || fail "the install carries lintian overrides"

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
        ./usr/share/morv-tervala-ondrith/examples/simulator.ini ./usr/share/doc/morv-tervala-ondrith/docs/index.md \
        ./usr/share/doc/morv-tervala-ondrith/docs/openapi.yaml; do
      grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
    done
    if [ "${MORV_EXPECT_PYTHON:-1}" = 1 ]; then
      grep -q " ./usr/$pydir/morv/__init__.py\$" <<<"$contents" || fail "package lacks the Python package morv"
      grep -Eq " ./usr/$pydir/morv/_morv\..*\.so\$" <<<"$contents" || fail "package lacks the extension morv._morv"
    fi
    grep -q 'libscTDC.so.1 ->' <<<"$contents" && fail "package ships a soname link into a loader path"
    depends=$(dpkg-deb --field "$deb" Depends)
    for p in libzmq5 libstdc++6 libc6 adduser; do
      grep -q "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
    done
    grep -qi 'sctdc' <<<"$depends" && fail "Depends names the vendor library: $depends"
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -q '^./postinst$' <<<"$scripts" || fail "package has no postinst"

    # The version names the commit's time and hash (tests/install/package_version_test.sh checks
    # how versions order); the programs print the release as the build set it.
    package_version=$(dpkg-deb --field "$deb" Version)
    release=$(sed -n 's/"version":"\([^"]*\)".*/\1/p' <<<"${version#*,}")
    if git -C "$source" rev-parse HEAD >/dev/null 2>&1 && ! grep -q '^MORV_PACKAGE_VERSION:STRING=.' "$build/CMakeCache.txt"; then
      time=$(TZ=UTC date -d "@$(git -C "$source" log -1 --format=%ct)" +%Y%m%d%H%M%S)
      hash=$(git -C "$source" rev-parse HEAD)
      [ "$package_version" = "$release+git$time.${hash:0:7}" ] ||
        fail "package version $package_version is not $release+git$time.${hash:0:7}"
    fi
    # The Python package's byte code is made when the package is configured and goes before it is
    # removed or upgraded.
    for script in postinst:py3compile prerm:py3clean; do
      text=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./${script%%:*}")
      grep -q "^ *${script#*:} -p morv-tervala-ondrith\$" <<<"$text" || fail "${script%%:*} does not run ${script#*:} -p"
    done
    # The extension's Python, and no other minor version.
    minor=$(/usr/bin/python3 -c 'import sys; print(sys.version_info.minor)')
    if [ "${MORV_EXPECT_PYTHON:-1}" = 1 ]; then
      grep -q "python3 (>= 3.$minor), python3 (<< 3.$((minor + 1)))" <<<"$depends" ||
        fail "Depends does not hold python3 to 3.$minor: $depends"
    fi
    changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/morv-tervala-ondrith/changelog.gz | gzip -dc)
    grep -q "^morv-tervala-ondrith ($package_version) " <<<"$changelog" ||
      fail "the changelog's newest entry is not $package_version: $(head -n 1 <<<"$changelog")"

    # Debian's hardening: immediate binding, fortified libc calls, the stack protector.
    unpacked="$scratch/unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    for b in morv-tervala-ondrith morv-receive; do
      [ "${MORV_EXPECT_HARDENING:-1}" = 1 ] || break
      dynamic=$(readelf -d "$unpacked/usr/bin/$b")
      grep -q 'BIND_NOW' <<<"$dynamic" || fail "packaged $b is not linked with -z now"
      symbols=$(readelf --dyn-syms -W "$unpacked/usr/bin/$b")
      grep -Eq '__[a-z]+_chk@' <<<"$symbols" || fail "packaged $b calls no fortified functions"
      grep -q '__stack_chk_fail@' <<<"$symbols" || fail "packaged $b has no stack protector"
    done

    if command -v lintian >/dev/null; then
      # Errors and warnings fail; informational tags do not.
      root=(); [ "$(id -u)" -eq 0 ] && root=(--allow-root)
      findings=$(lintian "${root[@]}" --fail-on error,warning "$deb" 2>&1) || fail "lintian: $findings"
    else
      echo "lintian not found: package lint skipped" >&2
    fi
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package checks passed"

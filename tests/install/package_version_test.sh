#!/usr/bin/env bash
# The package version of one commit is the same from a full clone, a shallow clone and a fresh
# checkout, sorts above the <release>+git<count>.<hash> versions built before, and below the
# version of a later commit; a tarball of the commit (`git archive`) sorts with it, just below,
# and a tree without Git takes SOURCE_DATE_EPOCH. Scratch clones of the source's repository, in a
# temporary folder.
# Usage: package_version_test.sh <source-dir>
set -euo pipefail

source=$(cd "$1" && pwd)
git -C "$source" rev-parse HEAD >/dev/null 2>&1 || { echo "not a Git checkout: skipped"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morv-version-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
version_of() { env "${@:2}" cmake -DSOURCE="$1" -P "$source/cmake/MorvSourceVersion.cmake"; }
# above A B: dpkg takes a package of version A as an upgrade of one of version B.
above() { dpkg --compare-versions "$1" gt "$2" || fail "$1 does not sort above $2"; }

git clone -q "file://$source" "$scratch/full"
git clone -q --depth 1 "file://$source" "$scratch/shallow"
full=$(version_of "$scratch/full")
shallow=$(version_of "$scratch/shallow")
[ "$(git -C "$scratch/shallow" rev-parse --is-shallow-repository)" = true ] || fail "the shallow clone is not shallow"

time=$(TZ=UTC date -d "@$(git -C "$scratch/full" log -1 --format=%ct)" +%Y%m%d%H%M%S)
hash=$(git -C "$scratch/full" rev-parse HEAD)
[ "$full" = "0.0.1+git$time.${hash:0:7}" ] || fail "a full clone gives $full, not 0.0.1+git$time.${hash:0:7}"
[ "$shallow" = "$full" ] || fail "a shallow clone gives $shallow, a full one $full"

# Above the release itself and every version that counted commits.
for earlier in 0.0.1 0.0.1+git1.0000000 0.0.1+git333.ffffffff 0.0.1+git99999999.fffffff; do
  above "$full" "$earlier"
done

# A commit one second later sorts above, whatever its hash.
(cd "$scratch/full" && GIT_COMMITTER_DATE="@$(($(git log -1 --format=%ct) + 1)) +0000" \
  git -c user.name=test -c user.email=test@localhost commit -q --allow-empty -m later)
later=$(version_of "$scratch/full")
above "$later" "$full"

# A tarball of the commit: its files carry the commit's time, so it sorts with the commit, below
# the build from Git, above the commit before; also when unpacked inside another repository.
mkdir "$scratch/full/unpacked"
git -C "$scratch/shallow" archive HEAD | tar -x -C "$scratch/full/unpacked"
tarball=$(version_of "$scratch/full/unpacked")
[ "$tarball" = "0.0.1+git$time" ] || fail "the tarball gives $tarball, not 0.0.1+git$time"
above "$full" "$tarball"
above "$tarball" 0.0.1+git99999999.fffffff
# ... and SOURCE_DATE_EPOCH names the time where there is no Git.
[ "$(version_of "$scratch/full/unpacked" SOURCE_DATE_EPOCH=1800000000)" = 0.0.1+git20270115080000 ] ||
  fail "a tree without Git does not take its time from SOURCE_DATE_EPOCH"
# With Git, the commit's time counts, whatever SOURCE_DATE_EPOCH says.
[ "$(version_of "$scratch/shallow" SOURCE_DATE_EPOCH=1800000000)" = "$full" ] ||
  fail "SOURCE_DATE_EPOCH changed the version of a Git checkout"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package versions: $full from full and shallow clones, $tarball from its tarball, $later after it"

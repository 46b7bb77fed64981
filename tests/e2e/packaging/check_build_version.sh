#!/usr/bin/env bash
# Checks the version of a build (cmake/build_version.cmake):
# - run on a commit after the release, on the release's tagged commit, on a later commit, and
#   on a tree without git: "<release>+git<date>.<time>.<commit>", the plain release, a version
#   that sorts after the first, and the plain release;
# - every build version sorts after the release and after an earlier commit's build
#   (dpkg --compare-versions), so that installing the newer package upgrades the older;
# - this build's orvane-service --version and orvane-cli --version show the version the build
#   wrote, and (with cpack) the package's file name and control Version carry it too.
# Arguments: the source folder and the build folder.
set -uo pipefail
SOURCE="$(cd "${1:?usage: check_build_version.sh <source folder> <build folder>}" && pwd)"
BUILD="$(cd "${2:?usage: check_build_version.sh <source folder> <build folder>}" && pwd)"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
RELEASE="$(sed -n 's/^project(orvane VERSION \([0-9.]*\) .*/\1/p' "$SOURCE/CMakeLists.txt")"
[ -n "$RELEASE" ] || { echo "no release version in $SOURCE/CMakeLists.txt" >&2; exit 1; }

# version_of <tree>: the version the script writes for a build of that tree.
version_of() {
  rm -rf "$tmp/out"
  mkdir -p "$tmp/out/packaging"
  cmake -DSOURCE_DIR="$1" -DBINARY_DIR="$tmp/out" -DRELEASE_VERSION="$RELEASE" \
    -P "$SOURCE/cmake/build_version.cmake" >/dev/null || { echo "script failed"; return; }
  cat "$tmp/out/build_version/build_version.txt"
}

# A tree without git: a source tarball builds the release version.
tree="$tmp/tree"
mkdir -p "$tree/packaging/debian"
cp "$SOURCE/packaging/debian/changelog.in" "$tree/packaging/debian/"
got="$(version_of "$tree")"
[ "$got" = "$RELEASE" ] || fail "a tree without git: '$got', expected '$RELEASE'"
grep -q "^orvane ($RELEASE) " "$tmp/out/packaging/changelog" ||
  fail "the changelog of a tree without git does not carry $RELEASE"

# The same tree as a git repository: commits with set dates, one of them tagged.
git_in() { git -C "$tree" -c user.name=t -c user.email=t@t.invalid "$@" >/dev/null 2>&1; }
commit_at() {
  echo "$1" >"$tree/file"
  git_in add -A
  GIT_COMMITTER_DATE="$1" GIT_AUTHOR_DATE="$1" git_in commit -q -m "$1"
}
git_in init -q
commit_at "2026-12-14T09:00:00+0000"
git_in tag "v$RELEASE"
got="$(version_of "$tree")"
[ "$got" = "$RELEASE" ] || fail "the tagged release commit: '$got', expected '$RELEASE'"

commit_at "2026-12-15T08:30:05+0100"
first="$(version_of "$tree")"
short="$(git -C "$tree" rev-parse --short=7 HEAD)"
[ "$first" = "$RELEASE+git20261215.073005.$short" ] ||
  fail "a commit after the release: '$first', expected '$RELEASE+git20261215.073005.$short'"
grep -q "^orvane ($first) " "$tmp/out/packaging/changelog" ||
  fail "the changelog does not carry $first"
grep -q "\"$first\"" "$tmp/out/build_version/build_version.cpp" ||
  fail "build_version.cpp does not carry $first"

# A later commit of the same day, whose hash may well sort before the first one's.
commit_at "2026-12-15T08:31:00+0100"
second="$(version_of "$tree")"
for pair in "$first $RELEASE" "$second $first" "$second $RELEASE"; do
  set -- $pair
  dpkg --compare-versions "$1" gt "$2" || fail "'$1' does not sort after '$2'"
done

# This build: both programs show the version the build wrote.
built="$(cat "$BUILD/build_version/build_version.txt")"
dpkg --compare-versions "$built" ge "$RELEASE" || fail "this build's '$built' sorts before $RELEASE"
[ "$("$BUILD/orvane-service" --version)" = "orvane-service $built" ] ||
  fail "orvane-service --version: '$("$BUILD/orvane-service" --version)', expected $built"
cli="$(ORVANE_STATE_DIR="$tmp" ORVANE_UI_PORT=9 ORVANE_AUTH_KEY=k "$BUILD/orvane-cli" --version)"
[ "$(head -n 1 <<<"$cli")" = "orvane-cli $built" ] ||
  fail "orvane-cli --version: '$cli', expected orvane-cli $built"

# The package: cpack of this build into a folder of the test's own.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  if (cd "$tmp" && timeout 300 cpack -G DEB -B "$tmp/package" --config "$BUILD/CPackConfig.cmake" \
        >"$tmp/cpack.log" 2>&1); then
    deb="$tmp/package/orvane_${built}_amd64.deb"
    if [ -f "$deb" ]; then
      [ "$(dpkg-deb -f "$deb" Version)" = "$built" ] ||
        fail "the package's control Version: '$(dpkg-deb -f "$deb" Version)', expected $built"
      changelog="$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - --wildcards '*/doc/orvane/changelog.gz' |
        gzip -dc)"
      [[ "$changelog" == "orvane ($built) "* ]] ||
        fail "the package's changelog does not carry $built: ${changelog%%$'\n'*}"
    else
      fail "no $deb; cpack made: $(ls "$tmp/package")"
    fi
  else
    fail "cpack failed: $(tail -n 5 "$tmp/cpack.log")"
  fi
fi

[ "$failures" -eq 0 ] && echo "build version checks passed"
exit $((failures > 0))

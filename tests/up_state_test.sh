#!/usr/bin/env bash
# scripts/up's state directory: one that scripts/up did not make, unless empty, is refused
# before anything in it changes (contents, mode), for start and for stop; its own, and one left
# by a scripts/up from before it marked its directories, are taken. Every start here ends before
# it builds or starts anything: a refusal, or the lock of the directory held by this test.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "up state test: FAIL: $*" >&2
  failures=$((failures + 1))
}

# The directory's entries with their modes, recursively: what must not change.
snapshot() {  # dir
  find "$1" -printf '%P %m %s\n' | sort
}

# scripts/up against an existing forge that cannot be reached, so that a start that passes
# every check stops at the lock at the latest.
up() {  # args...
  FORGEJO_TOKEN=unused timeout 60 scripts/up "$@" --forge https://127.0.0.1:1 >"$tmp/out" 2>&1
}
expect_refused() {  # name want-message up-args...
  local name=$1 want=$2
  shift 2
  if up "$@"; then
    fail "$name: scripts/up $* succeeded"
  elif ! grep -qF -- "$want" "$tmp/out"; then
    fail "$name: expected \"$want\", got: $(cat "$tmp/out")"
  fi
}

# A directory of someone else's: refused at start and at stop, not one byte or mode changed.
foreign=$tmp/foreign
mkdir -p "$foreign/run" "$foreign/logs"
echo precious >"$foreign/notes.txt"
echo "1 2" >"$foreign/run/up.pid" # looks like a run, but beside a file of its own
chmod 755 "$foreign"
before=$(snapshot "$foreign")
for cmd in "" stop; do
  expect_refused "foreign ${cmd:-start}" "is not empty and scripts/up did not make it" \
    $cmd --state "$foreign"
  [ "$(snapshot "$foreign")" = "$before" ] || fail "foreign ${cmd:-start}: the directory changed"
done

# Not a directory at all.
echo data >"$tmp/file"
expect_refused "a file" "is not a directory" --state "$tmp/file"
[ "$(cat "$tmp/file")" = data ] || fail "a file: it changed"
# A link is followed: to someone else's directory, it is refused as that directory is.
ln -s "$foreign" "$tmp/link"
expect_refused "a link" "is not empty and scripts/up did not make it" --state "$tmp/link"

# Its own directory, and one of an earlier scripts/up without the mark: taken; while the lock is
# held the start stops there, before it replaces anything.
for kind in marked earlier; do
  dir=$tmp/$kind
  mkdir -p "$dir/run" "$dir/logs" "$dir/work"
  echo "kept while locked" >"$dir/logs/relay.log"
  if [ $kind = marked ]; then
    echo mark >"$dir/.korvo-up"
  else
    echo "1 2" >"$dir/run/up.pid"
  fi
  exec 9>"$dir/run/lock"
  flock 9
  expect_refused "$kind" "scripts/up already runs for $dir" --state "$dir"
  exec 9>&-
  [ -f "$dir/logs/relay.log" ] || fail "$kind: the earlier run's log went before the lock was taken"
  [ -f "$dir/.korvo-up" ] || fail "$kind: the directory was not marked as scripts/up's"
done

# An empty directory is taken (stop finds nothing started in it, and leaves it empty).
mkdir "$tmp/empty"
expect_refused "empty" "nothing was started in $tmp/empty" stop --state "$tmp/empty"
[ -z "$(ls -A "$tmp/empty")" ] || fail "empty: stop changed it"

if [ "$failures" -gt 0 ]; then
  echo "up state test: $failures failures" >&2
  exit 1
fi
echo "up state test: passed"

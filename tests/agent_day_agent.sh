#!/usr/bin/env bash
# The scripted agent of tests/agent_day_test.sh: an agent session in a slot, reduced to the
# commands that scripts/up prints for its day. It starts with nothing in its environment but
# PATH and HOME, takes the slot's environment from the first printed line, follows its WAKEUP
# log and acts on each dispatch:
#   the first:  the printed lines of the day (branch, commit, git push, pr create, agent
#               opened-pr, the CI run's wait and log, comment, agent done);
#   the second: it must be for the pull request; the printed fix, then the day's last three
#               lines again.
# It reports its steps on one line each in PROGRESS ("setup", "dispatch ISSUE", "opened PR",
# "done N") and ends after the second dispatch; any failing line ends it with status 1.
#   agent_day_agent.sh LINES-DIR PROGRESS
# LINES-DIR holds the printed lines: enter, follow (the tail line), day, fix.
set -uo pipefail
lines=$1 progress=$2
say() { echo "agent: $*" >&2; }
step() {  # file-in-lines-dir [first-line]
  local line n=0
  while IFS= read -r line; do
    n=$((n + 1))
    [ "$n" -ge "${2:-1}" ] || continue
    say "\$ $line"
    eval "$line" || {
      say "failed: $line"
      exit 1
    }
  done <"$lines/$1"
}

step enter
export -p >"$progress.env"
echo setup >>"$progress"
log=$(grep -o ' -f [^ ]*' "$lines/follow" | cut -c5-)
log=$(eval echo "$log")
[ -n "$log" ] || {
  say "no log in the printed tail line"
  exit 1
}

exec 3< <(tail -n +1 -F "$log" 2>/dev/null)
tail_pid=$!
handled=0
while [ $handled -lt 2 ] && read -r -u 3 word message; do
  [ "$word" = WAKEUP ] || continue
  [ "$(jq -r .event <<<"$message")" = dispatch ] || continue
  issue=$(jq -r .issue <<<"$message")
  echo "dispatch $issue" >>"$progress"
  if [ $handled = 0 ]; then
    step day
    echo "opened $pr" >>"$progress"
  else
    [ "$issue" = "$pr" ] || {
      say "the second dispatch is for #$issue, not the pull request #$pr"
      exit 1
    }
    step fix
    # The day's last three lines: the CI run's wait, its log, the comment, agent done.
    step day "$(($(wc -l <"$lines/day") - 2))"
  fi
  handled=$((handled + 1))
  echo "done $handled" >>"$progress"
done
kill "$tail_pid" 2>/dev/null
[ $handled = 2 ] || {
  say "the log ended after $handled dispatches"
  exit 1
}

#!/bin/sh
# Stands in for the real Tailscale command-line program, which the test machines
# do not have. Tests select it through TARVOK_TAILSCALE_EXE and give it canned
# answers in the folder named by TARVOK_FAKE_TAILSCALE_DIR, per question <key>
# ("status" for "status --json", "whois-<ip>" for "whois --json <ip>"):
#
#   <key>.sleep  seconds to sleep first (in a child process of this shell, as a
#                wrapper script would, so only killing the whole group ends it)
#   <key>.exit   fail: print <key>.err (or a short message) on stderr, exit with this status
#   <key>.out    the answer printed on stdout (JSON, or anything else), status 0
#
# Every invocation is appended to calls.log in that folder.
set -u
dir="${TARVOK_FAKE_TAILSCALE_DIR:?TARVOK_FAKE_TAILSCALE_DIR is not set}"
printf '%s\n' "$*" >> "$dir/calls.log"
case "$*" in
  "status --json") key=status ;;
  "whois --json "*) key="whois-$3" ;;
  *) echo "fake tailscale: unexpected arguments: $*" >&2; exit 2 ;;
esac
if [ -f "$dir/$key.sleep" ]; then
  sleep "$(cat "$dir/$key.sleep")"
fi
if [ -f "$dir/$key.exit" ]; then
  if [ -f "$dir/$key.err" ]; then cat "$dir/$key.err" >&2; else echo "fake tailscale: $key failed" >&2; fi
  exit "$(cat "$dir/$key.exit")"
fi
if [ -f "$dir/$key.out" ]; then
  cat "$dir/$key.out"
  exit 0
fi
echo "fake tailscale: no answer for $key" >&2
exit 1

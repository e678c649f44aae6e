#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg would on a machine booted with systemd, with
# every command they call replaced by a stub that writes its arguments to a log, and checks the
# calls: a first install reloads the units and starts nothing, an upgrade restarts a running
# service, a remove stops it and an upgrade's prerm leaves it running.
set -euo pipefail
src=$(cd "$(dirname "$0")/../../packaging" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/systemd"
for cmd in systemctl deb-systemd-invoke adduser getent mkdir chown chmod; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$tmp" >"$tmp/bin/$cmd"
  chmod +x "$tmp/bin/$cmd"
done
# The scripts look for systemd's run-time folder; point them at one that exists.
for s in postinst prerm; do
  sed "s|/run/systemd/system|$tmp/systemd|" "$src/$s" >"$tmp/$s"
  chmod +x "$tmp/$s"
done

failed=0
# run <script> <args...> -- <expected calls of systemctl and deb-systemd-invoke, one per line>
check() {
  local name=$1 script=$2
  shift 2
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  : >"$tmp/calls"
  PATH="$tmp/bin:$PATH" "$tmp/$script" "${args[@]}"
  local got want
  got=$(grep -E '^(systemctl|deb-systemd-invoke) ' "$tmp/calls" || true)
  want=$(printf '%s\n' "$@" | sed '/^$/d')
  if [ "$got" = "$want" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    echo "  expected: $(echo "$want" | tr '\n' ';')"
    echo "  got:      $(echo "$got" | tr '\n' ';')"
    failed=1
  fi
}

check "first install" postinst configure "" -- "systemctl daemon-reload"
check "upgrade" postinst configure 1.0.0 -- "systemctl daemon-reload" \
  "deb-systemd-invoke try-restart halvane.service"
check "prerm of an upgrade" prerm upgrade 1.0.1 -- ""
check "remove" prerm remove -- "systemctl stop halvane.service"

# Without systemd as the init system nothing is called at all.
rmdir "$tmp/systemd"
check "upgrade without systemd" postinst configure 1.0.0 -- ""
check "remove without systemd" prerm remove -- ""
exit $failed

#!/usr/bin/env bash
# Usage: tests/scripts/services_test.sh install|port|units SOURCE_DIR
# The set-up installs the test packages without leaving a server running
# or enabled.
#   install  install_missing as the superuser, against stand-ins for
#            apt-get, dpkg-query and systemctl in a scratch folder: a
#            package with a service is installed while a policy-rc.d
#            refuses every start, its enabled units are disabled after, a
#            unit that runs all the same (its package started it without
#            asking the policy) is stopped, and the machine's own policy (or
#            none) is as it was.
#   port     on this machine: nothing listens on port 80.
#   units    on this machine: no unit (or init script) of an installed
#            service package is enabled; skipped, with the reason, where
#            there is no init system to ask (neither systemctl nor
#            /etc/rc2.d).
# Exits 0 when every check passes, 1 on a failure, 77 when skipped.
set -uo pipefail
mode=$1
source_dir=$2
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {
  # The form ctest's skip report and scripts/test read.
  echo "services_test.sh:0: Skipped"
  echo "$*"
  exit 77
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "services ($mode): all checks passed"
  exit 0
}

case "$mode" in
  port)
    [ -r /proc/net/tcp ] || skip "no /proc/net/tcp to ask what listens"
    # Local address ...:0050 (port 80) in state 0A (listening).
    listening=$(awk '$2 ~ /:0050$/ && $4 == "0A"' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    [ -z "$listening" ] || fail "something listens on port 80: $listening"
    finish
    ;;
  units)
    source "$source_dir/scripts/lib/setup.sh"
    # As the set-up disables them: with systemctl where there is one (it
    # reads the unit files, whether or not systemd runs now), else by the
    # init scripts' start links.
    if command -v systemctl >/dev/null 2>&1; then
      init=systemd
    elif [ -d /etc/rc2.d ]; then
      init=sysv
    else
      skip "neither systemctl nor /etc/rc2.d here: no init system to ask" \
        "whether a service starts at boot"
    fi
    checked=0
    for package in "${SERVICE_PACKAGES[@]}"; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q 'install ok installed' || continue
      files=$(dpkg-query -L "$package")
      if [ "$init" = systemd ]; then
        while read -r unit; do
          [ -n "$unit" ] || continue
          checked=$((checked + 1))
          state=$(systemctl is-enabled "${unit##*/}" 2>/dev/null)
          [ -n "$state" ] ||
            skip "systemctl can't say whether ${unit##*/} of $package is enabled"
          case "$state" in
            enabled | enabled-runtime)
              fail "${unit##*/} of $package is $state" ;;
          esac
          # Whether it runs, only where systemd does (else nothing here
          # started it; the port check looks for a server all the same).
          if [ -d /run/systemd/system ] &&
            systemctl is-active --quiet "${unit##*/}"; then
            fail "${unit##*/} of $package runs"
          fi
        done < <(grep -E '/systemd/system/[^/]+\.(service|socket|timer)$' <<<"$files")
      else
        while read -r script; do
          [ -n "$script" ] || continue
          checked=$((checked + 1))
          if compgen -G "/etc/rc[2-5].d/S[0-9][0-9]${script##*/}" >/dev/null; then
            fail "the init script ${script##*/} of $package starts at boot"
          fi
        done < <(grep '^/etc/init\.d/' <<<"$files")
      fi
    done
    [ "$checked" -gt 0 ] ||
      skip "none of ${SERVICE_PACKAGES[*]} is installed: no unit to ask about"
    finish
    ;;
  install) ;;
  *)
    echo "usage: services_test.sh install|port|units SOURCE_DIR" >&2
    exit 2
    ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bash_path=$(command -v bash)
bin=$scratch/bin
state=$scratch/state
mkdir -p "$bin" "$state/enabled"
for tool in bash cat chmod cp dirname grep mktemp mv rm touch; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
printf '#!%s\necho 0\n' "$bash_path" >"$bin/id"
# apt-get: "installs" each package it is given. A package named webserver
# ships the unit webserver.service, which its maintainer script enables and
# then tries to start the Debian way, through policy-rc.d: it starts unless
# the policy answers 101. What the policy answered is recorded. A package
# named selfstarter ships selfstarter.service, which its maintainer script
# enables and starts itself, without asking the policy, as some packages
# do. A package named broken fails to install.
cat >"$bin/apt-get" <<STANDIN
#!$bash_path
[ "\$1" = install ] || exit 0
for package in "\$@"; do
  case "\$package" in
    broken) exit 100 ;;
    webserver)
      touch '$state/enabled/webserver.service'
      if [ -x "\$POLICY_RC_D" ]; then
        "\$POLICY_RC_D" webserver start
        echo "\$?" >'$state/policy-answer'
      else
        echo none >'$state/policy-answer'
      fi
      [ "\$(cat '$state/policy-answer')" = 101 ] ||
        touch '$state/running-webserver.service'
      ;;
    selfstarter)
      touch '$state/enabled/selfstarter.service' '$state/running-selfstarter.service'
      ;;
  esac
done
STANDIN
cat >"$bin/dpkg-query" <<STANDIN
#!$bash_path
[ "\$1" = -L ] || exit 1
case "\$2" in
  webserver | selfstarter)
    echo "/usr/sbin/\$2"
    echo "/lib/systemd/system/\$2.service"
    echo "/etc/init.d/\$2"
    ;;
  *) exit 1 ;;
esac
STANDIN
cat >"$bin/systemctl" <<STANDIN
#!$bash_path
echo "\$*" >>'$state/systemctl-calls'
unit=\${*: -1}
case "\$1" in
  is-enabled) [ -e '$state/enabled/'"\$unit" ] ;;
  is-active) [ -e '$state/running-'"\$unit" ] ;;
  disable) rm -f '$state/enabled/'"\$unit" ;;
  stop) rm -f '$state/running-'"\$unit" ;;
esac
STANDIN
chmod +x "$bin"/*

policy=$scratch/policy-rc.d
# install_missing in a shell of its own, as scripts/test calls it, with
# the test's service package and policy path.
install() {
  (
    export PATH=$bin POLICY_RC_D=$policy
    set -euo pipefail
    source "$source_dir/scripts/lib/setup.sh"
    SERVICE_PACKAGES=(webserver selfstarter)
    entries=()
    for package in "$@"; do entries+=("$package:file:$scratch/none/$package"); done
    install_missing "${entries[@]}"
  ) >"$scratch/out" 2>&1
}

# No policy of the machine's own: the start is refused, the enabled unit
# disabled, and no policy is left behind.
install webserver
status=$?
[ "$status" -eq 0 ] || fail "install of webserver: status $status: $(cat "$scratch/out")"
[ "$(cat "$state/policy-answer" 2>/dev/null)" = 101 ] ||
  fail "the package's start was not refused: $(cat "$state/policy-answer" 2>/dev/null)"
[ -e "$state/running-webserver.service" ] && fail "webserver.service was started"
[ -e "$state/enabled/webserver.service" ] && fail "webserver.service is left enabled"
grep -qx 'disable --quiet webserver.service' "$state/systemctl-calls" 2>/dev/null ||
  fail "the unit the package enabled was not disabled: $(cat "$state/systemctl-calls" 2>/dev/null)"
[ -e "$policy" ] && fail "a policy-rc.d is left where there was none"

# The machine's own policy (one that allows starts) is in force again
# afterwards, unchanged, also when the install fails; and a unit enabled
# by a package that was set up before another failed is disabled too.
for packages in "webserver" "webserver broken"; do
  printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >"$policy"
  chmod 750 "$policy"
  before=$(cat "$policy")
  rm -f "$state/policy-answer" "$state/running-webserver.service"
  # shellcheck disable=SC2086
  install $packages
  status=$?
  if [ "$packages" = webserver ]; then
    [ "$status" -eq 0 ] || fail "$packages: status $status: $(cat "$scratch/out")"
  else
    [ "$status" -eq 100 ] || fail "$packages: status $status, not apt-get's 100"
    grep -q "error: apt-get could not install webserver broken" "$scratch/out" ||
      fail "$packages: no word of the failed install: $(cat "$scratch/out")"
  fi
  [ -e "$state/enabled/webserver.service" ] &&
    fail "$packages: webserver.service is left enabled"
  [ "$(cat "$state/policy-answer" 2>/dev/null)" = 101 ] ||
    fail "$packages: the start was not refused under the machine's policy"
  [ -e "$state/running-webserver.service" ] && fail "$packages: webserver.service was started"
  [ "$(cat "$policy" 2>/dev/null)" = "$before" ] ||
    fail "$packages: the machine's policy-rc.d was not put back: $(cat "$policy" 2>/dev/null)"
  [ "$(stat -c %a "$policy")" = 750 ] || fail "$packages: the policy's mode changed"
done

# A unit that runs after its package's install, started by the package
# itself: it is stopped as well as disabled.
rm -f "$state/systemctl-calls" "$policy"
install selfstarter
status=$?
[ "$status" -eq 0 ] || fail "install of selfstarter: status $status: $(cat "$scratch/out")"
[ -e "$state/running-selfstarter.service" ] &&
  fail "selfstarter.service, started by its package, is left running: $(cat "$state/systemctl-calls" 2>/dev/null)"
grep -qx 'stop selfstarter.service' "$state/systemctl-calls" 2>/dev/null ||
  fail "the running unit was not stopped: $(cat "$state/systemctl-calls" 2>/dev/null)"
[ -e "$state/enabled/selfstarter.service" ] && fail "selfstarter.service is left enabled"

# A package without a service: systemctl is not asked.
rm -f "$state/systemctl-calls"
install plainpackage || fail "install of plainpackage: $(cat "$scratch/out")"
[ -e "$state/systemctl-calls" ] &&
  fail "systemctl was asked about a package without a service: $(cat "$state/systemctl-calls")"

finish

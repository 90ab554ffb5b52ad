# Sourced by scripts/run-tests and scripts/run-windows-tests: makes the
# private world tests run in and exports it. `test_world_enter` creates
# $world (removed on exit) with a temporary HOME and XDG folders, drops the
# user's agent and session bus, and, when run as root, makes the zvtest
# account with its random password for sshd password logins.

test_world_enter() {
  world=$(mktemp -d /tmp/zevrin-tests-XXXXXX)
  chmod 0755 "$world"
  trap 'test_world_leave' EXIT

  export HOME="$world/home"
  export XDG_CONFIG_HOME="$world/config" XDG_DATA_HOME="$world/data"
  export XDG_CACHE_HOME="$world/cache" XDG_RUNTIME_DIR="$world/runtime"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
  unset SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

  if [[ $(id -u) -eq 0 ]]; then
    # sshd's password logins need a real account with a random password.
    local user=zvtest fresh=0
    if ! id "$user" >/dev/null 2>&1; then
      useradd --create-home --shell /bin/sh "$user"
      fresh=1
    fi
    # Made once per machine and kept root-only, so test runs that overlap do
    # not change it under each other.
    local pwfile=/var/lib/zevrin-tests/$user.password
    if [[ ! -s $pwfile ]]; then
      mkdir -p -m 0700 "$(dirname "$pwfile")"
      (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$pwfile")
      fresh=1
    fi
    if ((fresh)); then echo "$user:$(cat "$pwfile")" | chpasswd; fi
    ZEVRIN_TEST_PASSWORD=$(cat "$pwfile")
    export ZEVRIN_TEST_USER=$user ZEVRIN_TEST_PASSWORD
    mkdir -p /run/sshd && chmod 0755 /run/sshd
  fi
}

# Runs COMMAND... on a private D-Bus session bus with a gnome-keyring of its
# own, unlocked with a random password (never the user's keyring); returns
# the command's status. The session and the keyring end with the command.
test_world_session() {
  local keyring_pw
  keyring_pw=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  ZEVRIN_KEYRING_PASSWORD=$keyring_pw dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf "%s" "$ZEVRIN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
    unset ZEVRIN_KEYRING_PASSWORD
    export GNOME_KEYRING_CONTROL
    exec "$@"
  ' test_world_session "$@"
}

# Runs the cleanups registered with test_world_on_leave (last first), then
# removes the world.
test_world_cleanups=()
test_world_on_leave() { test_world_cleanups=("$1" "${test_world_cleanups[@]}"); }
test_world_leave() {
  local c
  for c in "${test_world_cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$world"
}

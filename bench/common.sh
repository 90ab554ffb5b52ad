# Shared by the bench scripts that measure against OpenSSH's sftp (source
# it): one sshd on 127.0.0.1 whose sftp subsystem is OpenSSH's sftp server
# run inside sshd (internal-sftp: the code of sftp-server, without starting
# the login user's shell, whose start-up files would otherwise be timed with
# every connection of either client), with its own port, host key, key login and a single cipher; transfers
# timed with the peak memory of their process tree; medians; the delay line.
# The helpers come from zevrin_sftp_bench (freeport, watch, delay).
#
# The caller sets: tools (the zevrin_sftp_bench binary), work (a temporary
# folder), cipher, and an array pids that its exit trap kills.

# Starts sshd; sets sshd_port, user and key (the client's private key).
bench_start_sshd() {
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/id_ed25519"
  cp "$work/id_ed25519.pub" "$work/authorized_keys"
  key=$work/id_ed25519
  user=$(id -un)
  sshd_port=$("$tools" freeport)
  cat >"$work/sshd_config" <<CONF
ListenAddress 127.0.0.1:$sshd_port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
UseDNS no
Subsystem sftp internal-sftp
Ciphers $cipher
LogLevel ERROR
CONF
  [[ $(id -u) -eq 0 ]] && mkdir -p /run/sshd && chmod 0755 /run/sshd
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$sshd_port") 2>/dev/null; then break; fi
    sleep 0.05
  done
}

# Starts the delay line in front of sshd, DELAY ms each way; sets proxy_port.
bench_start_delay() {  # delay-ms
  local out=$work/proxy.out
  "$tools" delay --target-port "$sshd_port" --delay-ms "$1" >"$out" &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $out ]] && break; sleep 0.05; done
  proxy_port=$(head -1 "$out")
}

# Runs a transfer command as a job of this shell and prints "seconds
# peak_rss_kib"; the watcher samples the job's process tree.
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null &
  local job=$!
  "$tools" watch "$job" >"$work/rss" &
  local watcher=$!
  wait "$job" || { echo "failed: $*" >&2; exit 1; }
  local end=$EPOCHREALTIME
  wait "$watcher"
  awk -v s="$start" -v e="$end" -v m="$(cat "$work/rss")" 'BEGIN { printf "%.3f %d\n", e - s, m }'
}

# OpenSSH's sftp running one batch command against PORT, timed.
openssh() {  # port batch-command
  printf '%s\n' "$2" >"$work/batch"
  timed sftp -F /dev/null -q -c "$cipher" -o Compression=no -o IdentitiesOnly=yes \
    -o IdentityAgent=none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o LogLevel=ERROR -i "$key" -P "$1" -b "$work/batch" "$user@127.0.0.1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

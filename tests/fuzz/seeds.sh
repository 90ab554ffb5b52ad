#!/usr/bin/env bash
# Writes a few well-formed inputs for one fuzz target into DIR, so that a run
# starts from the shapes real files and servers produce. Keys come fresh from
# ssh-keygen; everything else is written here.
#   seeds.sh TARGET DIR
set -euo pipefail
target=${1:?usage: seeds.sh TARGET DIR}
dir=${2:?usage: seeds.sh TARGET DIR}
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT

# keygen NAME ssh-keygen-options...: a key pair without a passphrase unless
# the options give one.
keygen() {
  local name=$1
  shift
  ssh-keygen -q -N '' -C "seed $name" -f "$keys/$name" "$@" </dev/null >/dev/null
}

case $target in
  sftp_reply_fuzz)
    # The first byte picks VERSION, limits, or a stream of replies.
    printf '\x00\x02\x00\x00\x00\x03\x00\x00\x00\x18posix-rename@openssh.com\x00\x00\x00\x011' >"$dir/version"
    printf '\x01\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x03\xfc\x00\x00\x00\x00\x00\x00\x03\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$dir/limits"
    printf '\x02\x00\x00\x00\x19\x65\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x0cNo such file\x00\x00\x00\x00' >"$dir/status"
    printf '\x02\x00\x00\x00\x0c\x67\x00\x00\x00\x02\x00\x00\x00\x03abc' >"$dir/data"
    printf '\x02\x00\x00\x00\x25\x68\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x01a\x00\x00\x00\x01a\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x81\xa4' >"$dir/name"
    printf '\x02\x00\x00\x00\x19\x69\x00\x00\x00\x04\x80\x00\x00\x04\x00\x00\x01\xa4\x00\x00\x00\x01\x00\x00\x00\x01k\x00\x00\x00\x01v' >"$dir/attrs"
    ;;
  known_hosts_fuzz)
    keygen ed25519 -t ed25519
    keygen ecdsa -t ecdsa -b 256
    keygen rsa -t rsa -b 1024
    ed=$(cut -d' ' -f1,2 "$keys/ed25519.pub")
    ec=$(cut -d' ' -f1,2 "$keys/ecdsa.pub")
    rsa=$(cut -d' ' -f1,2 "$keys/rsa.pub")
    # The first line is also the server the target looks up.
    printf 'example.com:22\nexample.com,10.0.0.1 %s\n[example.com]:2222 %s\n' "$ed" "$ec" >"$dir/plain"
    printf '[10.0.0.1]:2222\n# comment\n\n*.example.com,!bad.example.com %s host key\n@revoked * %s\n@cert-authority *.example.com %s\n' \
      "$ed" "$rsa" "$ec" >"$dir/markers"
    printf 'example.com %s\n[10.0.0.1]:2222 %s\n' "$ed" "$rsa" >"$keys/known_hosts"
    ssh-keygen -q -H -f "$keys/known_hosts" >/dev/null 2>&1
    { echo 'example.com:22'; cat "$keys/known_hosts"; } >"$dir/hashed"
    printf 'h?st:2200\nh?st* %s\nbad line\n@unknown x %s\n' "$ed" "$ed" >"$dir/malformed"
    ;;
  profile_file_fuzz)
    cat >"$dir/one" <<'JSON'
{
  "profiles": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Backup \u003coffice\u003e",
      "type": "backup",
      "sshHost": "ssh.example.com",
      "sshPort": 22,
      "username": "backup",
      "authMethod": "privatekey",
      "privateKeyPath": "/home/me/.ssh/id_ed25519",
      "remoteHost": "127.0.0.1",
      "remotePort": 8080,
      "localPort": 18080,
      "connectTimeoutSec": 15,
      "keepaliveSec": 30,
      "maxReconnects": 3
    }
  ]
}
JSON
    printf '{"PROFILES":[null,{"Name":"Base de donn\xc3\xa9es","TYPE":"postgres","sshhost":"[::1]","sshPort":2222,"username":"pg","authMethod":"agent","remotePort":5432,"localPort":15432,"unknown":[1,{"a":null}]}]}\n' >"$dir/cases"
    printf '{"profiles":[]}' >"$dir/empty"
    printf '{"profiles":null,"profiles":[{"sshPort":1.5}]}' >"$dir/bad"
    ;;
  private_key_fuzz)
    keygen ed25519 -t ed25519
    keygen ecdsa-pem -t ecdsa -b 256 -m PEM
    keygen rsa -t rsa -b 1024
    ssh-keygen -q -N 'seed pass' -a 2 -C 'seed locked' -t ed25519 -f "$keys/locked" </dev/null >/dev/null
    ssh-keygen -q -N 'seed pass' -C 'seed pem' -t rsa -b 1024 -m PEM -f "$keys/locked-pem" </dev/null >/dev/null
    ssh-keygen -q -N 'seed pass' -C 'seed pkcs8' -t ecdsa -b 256 -m PKCS8 -f "$keys/locked-pkcs8" </dev/null >/dev/null
    for k in ed25519 ecdsa-pem rsa locked locked-pem locked-pkcs8; do cp "$keys/$k" "$dir/$k"; done
    ;;
  public_key_fuzz)
    keygen ed25519 -t ed25519
    keygen ecdsa -t ecdsa -b 384
    keygen rsa -t rsa -b 1024
    cp "$keys/ed25519.pub" "$dir/ed25519"
    { printf '# my key\n\n'; cat "$keys/ecdsa.pub"; } >"$dir/commented"
    printf 'from="10.0.0.1",command="echo \\"hi there\\"" %s\n' "$(cat "$keys/rsa.pub")" >"$dir/options"
    printf '%s\n%s\n' "$(cat "$keys/ed25519.pub")" "$(cat "$keys/rsa.pub")" >"$dir/two"
    ;;
  *)
    echo "seeds.sh: unknown target $target" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Times ordinary work in a mounted bucket: Corvane's mount beside rclone mount and s3fs (when
# installed), all on one moto server on 127.0.0.1, with bare S3 requests (curl) as the baseline.
# moto rather than s3rver: s3rver fails every truncated ListObjectsV2 page, so it cannot list a
# folder of 10,000 objects.
# Everything lives in a temporary folder that is removed at the end, mounts included.
set -Eeuo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/mount-bench.sh [--install] [--objects N] [--small N] [--big-mib N] [--only LIST] [--keep]

  --install     install rclone and s3fs with apt-get first (root)
  --objects N   objects in the listed folder (10000)
  --small N     small files copied in (500)
  --big-mib N   size of the big file in MiB (256)
  --only LIST   measure only these mounts, comma-separated (ours,rclone,s3fs); default: every
                one installed
  --keep        leave the temporary folder (logs, replicas) and say where it is

Prints one table: per row a measurement, per column a mount (seconds; "-" when not run).
USAGE
}

install=0
objects=10000
small=500
big_mib=256
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=1 ;;
    --objects) objects=$2; shift ;;
    --small) small=$2; shift ;;
    --big-mib) big_mib=$2; shift ;;
    --only) only=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "mount-bench: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$install" -eq 1 ]; then
  apt-get install -y rclone s3fs >/dev/null
fi
command -v moto_server >/dev/null || [ -x tests/support/python/bin/moto_server ] || bash scripts/deps
moto=$(command -v moto_server || echo "$PWD/tests/support/python/bin/moto_server")
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j4 --target corvane-fileproviderd corvane-account >/dev/null
repo=$PWD
daemon=$repo/build/FileProviderHost/corvane-fileproviderd
account=$repo/build/tools/corvane-account

work=$(mktemp -d /tmp/corvane-mount-bench.XXXXXX)
pids=()
mounts=()
cleanup() {
  trap - ERR
  set +e
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || umount -l "$m"; }
  done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  wait 2>/dev/null
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && umount -l "$m"
  done
  if [ "$keep" -eq 1 ]; then
    echo "mount-bench: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'echo "mount-bench: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# A private home: the account, its secret (a fallback file: no session bus) and the replicas
# stay inside the temporary folder.
export HOME=$work/home
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR=$work/run
mkdir -p -m 0700 "$HOME" "$XDG_RUNTIME_DIR"

now() { date +%s.%N; }
since() { echo "$(now) $1" | awk '{ printf "%.2f", $1 - $2 }'; }

# Waits, bounded, until the command succeeds.
until_true() {
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  until "$@"; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "mount-bench: gave up waiting for: $*" >&2
      return 1
    fi
    sleep 0.05
  done
}

bucket=bench
key=testing
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$moto" -H 127.0.0.1 -p "$port" >"$work/peer.log" 2>&1 &
pids+=($!)
endpoint=http://127.0.0.1:$port
# Signed requests with curl alone: the baseline.
s3() {
  curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u "$key:$key" -H 'Content-Type: application/octet-stream' "$@"
}
until_true 60 s3 -o /dev/null "$endpoint/"
s3 -X PUT -o /dev/null "$endpoint/$bucket"

# Keys under a prefix, all pages.
list_keys() {
  local prefix=$1 token="" page
  while :; do
    if [ -n "$token" ]; then
      page=$(s3 "$endpoint/$bucket?list-type=2&prefix=$prefix&continuation-token=$(
        printf %s "$token" | jq -sRr @uri)")
    else
      page=$(s3 "$endpoint/$bucket?list-type=2&prefix=$prefix")
    fi
    printf '%s' "$page" | grep -o '<Key>[^<]*</Key>' || true
    token=$(printf '%s' "$page" | grep -o '<NextContinuationToken>[^<]*' | sed 's/.*>//' || true)
    [ -n "$token" ] || break
  done
}
# Files only: a mount may also store a marker object for the folder.
count_is() { [ "$(list_keys "$1" | grep -vc '/</Key>$')" -eq "$2" ]; }
size_is() {
  [ "$(s3 -I "$endpoint/$bucket/$1" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-length"{ print $2 }')" = "$2" ]
}

echo "mount-bench: seeding $objects objects on $endpoint" >&2
seq -f 'many/object-%05g.txt' 1 "$objects" |
  xargs -P 8 -I{} curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u "$key:$key" -X PUT \
    --data-binary x -H 'Content-Type: application/octet-stream' -o /dev/null "$endpoint/$bucket/{}"
mkdir -p "$work/small"
for i in $(seq 1 "$small"); do
  printf 'small file %d\n' "$i" >"$work/small/s$i.txt"
done
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
big_size=$(stat -c %s "$work/big.bin")

declare -A result

# Baseline: the bare requests.
t=$(now); list_keys many/ >/dev/null; result[base,ls]=$(since "$t")
t=$(now)
for f in "$work"/small/*; do
  s3 -X PUT --data-binary "@$f" -o /dev/null "$endpoint/$bucket/base-small/$(basename "$f")"
done
result[base,small]=$(since "$t")
t=$(now); s3 -X PUT -T "$work/big.bin" -o /dev/null "$endpoint/$bucket/base-big.bin"
result[base,big]=$(since "$t")
t=$(now); s3 -o /dev/null "$endpoint/$bucket/base-big.bin"; result[base,read]=$(since "$t")

# Mounting: each function mounts the bucket fresh at $1 and leaves its process id in mount_pid.
id=$(echo "$key" | "$account" add --display-name Bench --endpoint "$endpoint" --region us-east-1 \
  --bucket "$bucket" --access-key "$key" --path-style --flavor other)
container=$(find "$HOME/.local/share" -mindepth 1 -maxdepth 1 -type d | head -1)
ours_serial=0
mount_ours() {
  ours_serial=$((ours_serial + 1))
  "$daemon" domain --identifier "$id" --display-name Bench --state "$work/ours-state-$ours_serial" \
    --mount "$1" --container "$container" >>"$work/ours.log" 2>&1 &
  mount_pid=$!
}
mount_rclone() {
  # AWS_CA_BUNDLE (set on some machines) makes rclone refuse a plain HTTP endpoint.
  env -u AWS_CA_BUNDLE RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other \
    RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$key \
    RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$key RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true \
    rclone mount "bench:$bucket" "$1" --vfs-cache-mode writes \
    --cache-dir "$work/rclone-cache-$RANDOM" >>"$work/rclone.log" 2>&1 &
  mount_pid=$!
}
mount_s3fs() {
  printf '%s:%s\n' "$key" "$key" >"$work/s3fs.passwd"
  chmod 0600 "$work/s3fs.passwd"
  s3fs "$bucket" "$1" -f -o "url=$endpoint,use_path_request_style,passwd_file=$work/s3fs.passwd,endpoint=us-east-1" \
    >>"$work/s3fs.log" 2>&1 &
  mount_pid=$!
}
unmount() {
  local point=$1 pid=$2
  if [ "$3" = ours ]; then
    kill -TERM "$pid" 2>/dev/null || true
  else
    fusermount3 -u "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  fi
  until_true 30 sh -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
  mountpoint -q "$point" && umount -l "$point" || true
}

systems=(ours)
command -v rclone >/dev/null && systems+=(rclone)
command -v s3fs >/dev/null && systems+=(s3fs)
if [ -n "$only" ]; then
  wanted=()
  for sys in "${systems[@]}"; do
    case ",$only," in *",$sys,"*) wanted+=("$sys") ;; esac
  done
  systems=("${wanted[@]}")
fi

# One column; false when the mount or a wait failed (set -e does not act inside a function
# called as a condition, so every step says what failing means).
measure() {
  local sys=$1 point=$work/mnt-$1 t
  mkdir -p "$point"
  mounts+=("$point")
  "mount_$sys" "$point"
  pids+=("$mount_pid")
  until_true 30 mountpoint -q "$point" || return 1
  t=$(now); ls -l "$point/many" >/dev/null || return 1; result[$sys,ls]=$(since "$t")
  t=$(now); find "$point/many" >/dev/null || return 1; result[$sys,find]=$(since "$t")
  mkdir -p "$point/small-$sys" || return 1
  t=$(now)
  cp "$work"/small/* "$point/small-$sys/" || return 1
  until_true 600 count_is "small-$sys/" "$small" || return 1
  result[$sys,small]=$(since "$t")
  t=$(now)
  cp "$work/big.bin" "$point/big-$sys.bin" || return 1
  until_true 600 size_is "big-$sys.bin" "$big_size" || return 1
  result[$sys,big]=$(since "$t")
  unmount "$point" "$mount_pid" "$sys"
  # Cold: a new mount that has never read the object.
  "mount_$sys" "$point"
  pids+=("$mount_pid")
  until_true 30 mountpoint -q "$point" || return 1
  t=$(now); cat "$point/big-$sys.bin" >/dev/null || return 1; result[$sys,read]=$(since "$t")
  unmount "$point" "$mount_pid" "$sys"
}

for sys in "${systems[@]}"; do
  echo "mount-bench: $sys" >&2
  if ! measure "$sys"; then
    echo "mount-bench: $sys did not get through; the end of its log:" >&2
    tail -5 "$work/$sys.log" >&2 || true
    unmount "$work/mnt-$sys" "$mount_pid" "$sys"
  fi
done

row() {
  printf '| %-44s |' "$1"
  for col in base ours rclone s3fs; do
    printf ' %8s |' "${result[$col,$2]:--}"
  done
  printf '\n'
}
echo
echo "Seconds; $objects objects listed, $small small files, a $big_mib MiB file; moto on loopback."
printf '| %-44s | %8s | %8s | %8s | %8s |\n' measurement "S3 alone" Corvane rclone s3fs
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 46))" ---------- ---------- ---------- ----------
row "ls -l, fresh mount (S3 alone: bare listing)" ls
row "find, warm" find
row "$small small files in, until on the server" small
row "$big_mib MiB written, until on the server" big
row "$big_mib MiB read cold (S3 alone: curl)" read

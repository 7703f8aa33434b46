#!/usr/bin/env bash
# Times ordinary work in a mounted bucket: Corvane's mount beside rclone mount and s3fs (when
# installed), all on one server on 127.0.0.1 (moto, or on request a one-node Ceph object
# gateway), with bare S3 requests (curl) as the baseline:
# single operations, then whole workloads (git clone, untar, rsync, SQLite, files piling up while
# the server is paused), each checked again through a remount and a fresh mount.
# moto rather than s3rver: s3rver fails every truncated ListObjectsV2 page, so it cannot list a
# folder of 10,000 objects.
# Everything lives in a temporary folder that is removed at the end, mounts included.
set -Eeuo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: bench/mount-bench.sh [--install] [--objects N] [--small N] [--big-mib N] [--only LIST]
                            [--runs N] [--workloads LIST] [--wait-files N] [--limit S] [--trace] [--keep]
                            [--daemon PATH] [--server moto|ceph] [--cp-files N]

  --server NAME    the S3 server every mount and curl talk to (moto):
                     moto    moto_server
                     ceph    Debian's Ceph object gateway (radosgw) on one monitor and one OSD on
                             memstore, started here under the temporary folder, loopback only
                             (about 20-30 s and up to 1.5 GB of memory)
  --install        install rclone, s3fs, git, rsync and sqlite3 with apt-get first (root)
  --objects N      objects in the listed folder (10000)
  --small N        small files copied in (500)
  --big-mib N      size of the big file in MiB (256)
  --runs N         times each big-file case (write, cold read, their bare requests) runs; the
                   table gives the median (3)
  --only LIST      measure only these mounts, comma-separated (ours,rclone,s3fs); default: every
                   one installed
  --workloads LIST what to run, comma-separated; default: all of
                     basic   the single operations (ls -l, find, small files, big file, cold read)
                     cold    the big file read cold alone: each run a curl GET into a file (kept
                             until the run ends), then the same object read (cat) on a fresh
                             mount, turn about, with the load average before each pair
                     partial five partial reads (head -c 4096) of a cold big file on a fresh
                             mount: the bytes fetched (loopback) until the mount is quiet again,
                             beside the file's size
                     open    a cold 1 KiB file opened (cat) with nothing else going on, and while
                             N files of 128 MiB upload, N at and twice the transfer limit (4)
                     git     git clone of a local repository of 300 files
                     untar   tar -x of 800 small files
                     cp      cp -r of a tree of small files (--cp-files)
                     rsync   rsync -a of 300 files
                     sqlite  10,000 inserts in 100 transactions (sqlite3 shell)
                     wait    small files written while the server is paused (until the writes
                             return, 180 s at most), then drained
  --wait-files N   files written by the "wait" workload (10000)
  --cp-files N     files copied by the "cp" workload (763)
  --limit S        longest wait, in seconds, for any one command or for the bucket (600)
  --trace          run each workload's command (git, untar, rsync, sqlite) under strace and
                   print, per mount, the system calls that took the most wall time: where a
                   command waits on the mount. The command times then include strace's cost.
  --keep           leave the temporary folder (logs, replicas) and say where it is
  --daemon PATH    the corvane-fileproviderd to mount with (default: the one in build/, built
                   first); for comparing two builds

Prints one table per kind: per row a measurement, per column a mount (seconds unless the row says
otherwise; "-" when not run, "timeout" when a bounded wait ran out, "fail" when a command failed;
checks say "ok" or "FAIL").
USAGE
}

install=0
objects=10000
small=500
big_mib=256
runs=3
only=""
workloads=basic,partial,open,git,untar,cp,rsync,sqlite,wait
wait_files=10000
cp_files=763
server=moto
limit=600
keep=0
trace=0
daemon_arg=""
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=1 ;;
    --objects) objects=$2; shift ;;
    --small) small=$2; shift ;;
    --runs) runs=$2; shift ;;
    --big-mib) big_mib=$2; shift ;;
    --only) only=$2; shift ;;
    --workloads) workloads=$2; shift ;;
    --wait-files) wait_files=$2; shift ;;
    --cp-files) cp_files=$2; shift ;;
    --server) server=$2; shift ;;
    --limit) limit=$2; shift ;;
    --trace) trace=1 ;;
    --keep) keep=1 ;;
    --daemon) daemon_arg=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "mount-bench: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

for w in ${workloads//,/ }; do
  case "$w" in
    basic|cold|partial|open|git|untar|cp|rsync|sqlite|wait) ;;
    *) echo "mount-bench: unknown workload \"$w\"" >&2; usage >&2; exit 2 ;;
  esac
done
case "$server" in
  moto|ceph) ;;
  *) echo "mount-bench: unknown server \"$server\"" >&2; usage >&2; exit 2 ;;
esac
if [ "$server" = ceph ]; then
  for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph-authtool monmaptool; do
    command -v "$tool" >/dev/null || { echo "mount-bench: --server ceph needs $tool (scripts/deps installs it)" >&2; exit 2; }
  done
fi
wants() { case ",$workloads," in *",$1,"*) return 0 ;; esac; return 1; }

if [ "$install" -eq 1 ]; then
  apt-get install -y rclone s3fs git rsync sqlite3 strace >/dev/null
fi
if [ "$trace" -eq 1 ] && ! command -v strace >/dev/null; then
  echo "mount-bench: --trace needs strace (--install adds it)" >&2
  exit 2
fi
for tool in git:git rsync:rsync sqlite3:sqlite; do
  if wants "${tool#*:}" && ! command -v "${tool%:*}" >/dev/null; then
    echo "mount-bench: the ${tool#*:} workload needs ${tool%:*} (--install adds it)" >&2
    exit 2
  fi
done
if [ "$server" = moto ]; then
  command -v moto_server >/dev/null || [ -x tests/support/python/bin/moto_server ] || bash scripts/deps
  moto=$(command -v moto_server || echo "$PWD/tests/support/python/bin/moto_server")
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j4 --target corvane-fileproviderd corvane-account >/dev/null
repo=$PWD
daemon=${daemon_arg:-$repo/build/FileProviderHost/corvane-fileproviderd}
account=$repo/build/tools/corvane-account

work=$(mktemp -d /tmp/corvane-mount-bench.XXXXXX)
pids=()
mounts=()
server_pid=""
cleanup() {
  trap - ERR
  set +e
  # A paused server would hang every unmount below.
  [ -n "$server_pid" ] && kill -CONT "$server_pid" 2>/dev/null
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || umount -l "$m"; }
  done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  wait 2>/dev/null
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" && umount -l "$m"
    # Corvane leaves the folder under an ended mount closed to writes (immutable for root).
    chattr -i "$m" 2>/dev/null
    chmod u+w "$m" 2>/dev/null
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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
# A one-node Ceph cluster under $work/ceph: one monitor, one OSD on memstore, pools of one copy,
# the gateway's beast front end on 127.0.0.1 and an S3 user whose keys are $key. Each daemon's
# process id goes to pids; the gateway's is left in server_pid (the process the "wait" workload
# pauses).
start_ceph() {
  local d=$work/ceph mon_port fsid osd_uuid monitor conf keyring name
  mkdir -p "$d/mon" "$d/osd" "$d/run"
  mon_port=$(free_port)
  fsid=$(cat /proc/sys/kernel/random/uuid)
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  monitor=v2:127.0.0.1:$mon_port
  conf=$d/ceph.conf
  keyring=$d/keyring
  # The OSD keeps every object in memory, up to this size, and blocks writes once nearly full:
  # the big file is stored four times per run (curl's PUT and multipart, the paired multipart
  # and the mount's copy), plus room for the rest; never below 4 GiB.
  local store_bytes=$(( (4 * runs * big_mib + 1024) * 1024 * 1024 ))
  [ "$store_bytes" -ge 4294967296 ] || store_bytes=4294967296
  cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = $monitor
public addr = 127.0.0.1
ms bind ipv6 = false
keyring = $keyring
run dir = $d/run
admin socket = $d/run/\$name.\$pid.asok
log file = $d/\$name.log
mon data = $d/mon
osd data = $d/osd
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 1000
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = $store_bytes
auth allow insecure global id reclaim = false
[client.rgw.gateway]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $d/rgw
CONF
  {
    ceph-authtool --create-keyring "$keyring" --gen-key -n mon. --cap mon 'allow *'
    for name in client.admin client.rgw.gateway; do
      ceph-authtool "$keyring" --gen-key -n "$name" --cap mon 'allow *' --cap osd 'allow *' \
        --cap mgr 'allow *'
    done
    ceph-authtool "$keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *'
    monmaptool --create --add a "$monitor" --fsid "$fsid" "$d/monmap"
    ceph-mon -c "$conf" --mkfs -i a --monmap "$d/monmap" --keyring "$keyring"
  } >>"$work/peer.log" 2>&1
  ceph-mon -c "$conf" -i a -f >>"$work/peer.log" 2>&1 &
  pids+=($!)
  # The monitor may not answer at once on a busy machine: a few bounded tries.
  local try
  for try in 1 2 3; do
    timeout 60 ceph -c "$conf" --connect-timeout 30 osd new "$osd_uuid" 0 >>"$work/peer.log" 2>&1 &&
      break
    if [ "$try" -eq 3 ]; then
      echo "mount-bench: the Ceph monitor did not answer; the end of its log:" >&2
      tail -5 "$work/peer.log" "$d/mon.a.log" >&2 || true
      return 1
    fi
  done
  timeout 60 ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$work/peer.log" 2>&1
  ceph-osd -c "$conf" -i 0 -f >>"$work/peer.log" 2>&1 &
  pids+=($!)
  radosgw -c "$conf" -n client.rgw.gateway -f >>"$work/peer.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  # An anonymous listing of buckets answers once the gateway has its pools.
  until_true 120 curl -sf -o /dev/null "http://127.0.0.1:$port/"
  timeout 60 radosgw-admin -c "$conf" user create --uid=bench --display-name=Bench \
    --access-key="$key" --secret-key="$key" >>"$work/peer.log" 2>&1
}
if [ "$server" = ceph ]; then
  echo "mount-bench: starting a one-node Ceph object gateway" >&2
  start_ceph
else
  "$moto" -H 127.0.0.1 -p "$port" >"$work/peer.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
fi
server_name=$([ "$server" = ceph ] && echo "the Ceph object gateway" || echo moto)
endpoint=http://127.0.0.1:$port
# Signed requests with curl alone: the baseline.
# The gateway wants the payload's hash named in a header (curl then signs that header too).
s3() {
  curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u "$key:$key" -H 'Content-Type: application/octet-stream' \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}
until_true 60 s3 -o /dev/null "$endpoint/"
s3 -X PUT -o /dev/null "$endpoint/$bucket"

# A query value encoded as the gateway signs it ("/" too), in sorted order: curl signs the query as
# written.
uri() { printf %s "$1" | jq -sRr @uri; }
# Keys under a prefix, all pages.
list_keys() {
  local prefix=$1 token="" page
  while :; do
    if [ -n "$token" ]; then
      page=$(s3 "$endpoint/$bucket?continuation-token=$(uri "$token")&list-type=2&prefix=$(uri "$prefix")")
    else
      page=$(s3 "$endpoint/$bucket?list-type=2&prefix=$(uri "$prefix")")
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

# A multipart upload with curl alone: parts of 16 MiB, four at a time, as the mount's uploader
# sends them. The parts are cut before the clock starts; the seconds are left in mp_seconds.
multipart_put() {
  local file=$1 object=$2 upload parts=$work/mp-parts part n=0 t
  rm -rf "$parts"; mkdir -p "$parts"
  split -b 16M -d -a 5 "$file" "$parts/p"
  t=$(now)
  upload=$(s3 -X POST "$endpoint/$bucket/$object?uploads=" | grep -o '<UploadId>[^<]*' | sed 's/.*>//')
  local sending=()
  for part in "$parts"/p*; do
    n=$((n + 1))
    # Four at a time; the oldest is waited for (only these: the servers are jobs too).
    if [ "${#sending[@]}" -ge 4 ]; then
      wait "${sending[0]}" || true
      sending=("${sending[@]:1}")
    fi
    s3 -X PUT -T "$part" -D "$part.head" -o /dev/null \
      "$endpoint/$bucket/$object?partNumber=$n&uploadId=$upload" &
    sending+=($!)
  done
  wait "${sending[@]}" || true
  {
    echo '<CompleteMultipartUpload>'
    n=0
    for part in "$parts"/p*; do
      case "$part" in *.head) continue ;; esac
      n=$((n + 1))
      printf '<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>\n' "$n" \
        "$(tr -d '\r' <"$part.head" | awk -F': ' 'tolower($1)=="etag"{ print $2 }')"
    done
    echo '</CompleteMultipartUpload>'
  } >"$parts/complete.xml"
  s3 -X POST --data-binary "@$parts/complete.xml" -o /dev/null \
    "$endpoint/$bucket/$object?uploadId=$upload"
  mp_seconds=$(since "$t")
  rm -rf "$parts"
}

declare -A result

if wants basic; then
  echo "mount-bench: seeding $objects objects on $endpoint" >&2
  seq -f 'many/object-%05g.txt' 1 "$objects" |
    xargs -P 8 -I{} curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u "$key:$key" -X PUT \
      --data-binary x -H 'Content-Type: application/octet-stream' \
      -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o /dev/null "$endpoint/$bucket/{}"
  mkdir -p "$work/small"
  for i in $(seq 1 "$small"); do
    printf 'small file %d\n' "$i" >"$work/small/s$i.txt"
  done
  head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
  big_size=$(stat -c %s "$work/big.bin")

  # Baseline: the bare requests.
  t=$(now); list_keys many/ >/dev/null; result[base,ls]=$(since "$t")
  t=$(now)
  for f in "$work"/small/*; do
    s3 -X PUT --data-binary "@$f" -o /dev/null "$endpoint/$bucket/base-small/$(basename "$f")"
  done
  result[base,small]=$(since "$t")
  took=()
  for i in $(seq 1 "$runs"); do
    t=$(now); s3 -X PUT -T "$work/big.bin" -o /dev/null "$endpoint/$bucket/base-big-$i.bin"
    took+=("$(since "$t")")
  done
  result[base,big]=$(median "${took[@]}")
  took=()
  for i in $(seq 1 "$runs"); do
    multipart_put "$work/big.bin" "base-big-mp-$i.bin"; took+=("$mp_seconds")
    size_is "base-big-mp-$i.bin" "$big_size"
  done
  result[base,bigmp]=$(median "${took[@]}")
  took=()
  for i in $(seq 1 "$runs"); do
    t=$(now); s3 -o /dev/null "$endpoint/$bucket/base-big-$i.bin"; took+=("$(since "$t")")
  done
  result[base,read]=$(median "${took[@]}")
  # Into a file on the disk that holds the mounts' caches, as a mount's download must.
  took=()
  for i in $(seq 1 "$runs"); do
    t=$(now); s3 -o "$work/base-read.bin" "$endpoint/$bucket/base-big-$i.bin"
    took+=("$(since "$t")")
    rm -f "$work/base-read.bin"
  done
  result[base,readfile]=$(median "${took[@]}")
fi

# Mounting: each function mounts the bucket fresh at $1 and leaves its process id in mount_pid.
id=$(echo "$key" | "$account" add --display-name Bench --endpoint "$endpoint" --region us-east-1 \
  --bucket "$bucket" --access-key "$key" --path-style --flavor other)
container=$(find "$HOME/.local/share" -mindepth 1 -maxdepth 1 -type d | head -1)
ours_serial=0
# $2, when given, names the state (replica) folder to use again; $3 and $4 another account's
# identifier and container.
mount_ours() {
  local state=${2:-}
  if [ -z "$state" ]; then
    ours_serial=$((ours_serial + 1))
    state=$ours_serial
  fi
  "$daemon" domain --identifier "${3:-$id}" --display-name Bench --state "$work/ours-state-$state" \
    --mount "$1" --container "${4:-$container}" >>"$work/ours.log" 2>&1 &
  mount_pid=$!
}
# $2, when given, names the cache folder to use again; $3 the VFS cache mode (writes).
mount_rclone() {
  # AWS_CA_BUNDLE (set on some machines) makes rclone refuse a plain HTTP endpoint.
  env -u AWS_CA_BUNDLE RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other \
    RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$key \
    RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$key RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true \
    rclone mount "bench:$bucket" "$1" --vfs-cache-mode "${3:-writes}" \
    --cache-dir "$work/rclone-cache-${2:-$RANDOM}" >>"$work/rclone.log" 2>&1 &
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
  local took=() paired=() i
  for i in $(seq 1 "$runs"); do
    # curl's multipart upload of the same parts right before each run, so that both see the
    # same load: the row below gives the median of the per-run ratios.
    multipart_put "$work/big.bin" "paired-mp-$sys-$i.bin"
    t=$(now)
    cp "$work/big.bin" "$point/big-$sys-$i.bin" || return 1
    # The copy's own share (writes through the mount until the close returns), apart from
    # what comes after the close: the two are made faster in different places.
    local copied
    copied=$(since "$t")
    until_true 600 size_is "big-$sys-$i.bin" "$big_size" || return 1
    took+=("$(since "$t")")
    paired+=("$(echo "$mp_seconds ${took[-1]}" | awk '{ printf "%.2f", $1 / $2 }')")
    echo "mount-bench: $sys, big file run $i: curl multipart $mp_seconds s, $sys ${took[-1]} s" \
      "(cp $copied s), load $(cut -d' ' -f1 /proc/loadavg)" >&2
  done
  result[$sys,big]=$(median "${took[@]}")
  result[$sys,bigratio]=$(median "${paired[@]}")
  unmount "$point" "$mount_pid" "$sys"
  # Cold: a new mount that has never read the objects.
  "mount_$sys" "$point"
  pids+=("$mount_pid")
  until_true 30 mountpoint -q "$point" || return 1
  took=()
  for i in $(seq 1 "$runs"); do
    t=$(now); cat "$point/big-$sys-$i.bin" >/dev/null || return 1; took+=("$(since "$t")")
  done
  result[$sys,read]=$(median "${took[@]}")
  unmount "$point" "$mount_pid" "$sys"
}

for sys in "${systems[@]}"; do
  wants basic || break
  echo "mount-bench: $sys" >&2
  if ! measure "$sys"; then
    echo "mount-bench: $sys did not get through; the end of its log:" >&2
    tail -5 "$work/$sys.log" >&2 || true
    unmount "$work/mnt-$sys" "$mount_pid" "$sys"
  fi
done

# A person's open while uploads run: cold 1 KiB files that only the server holds, opened (cat)
# on a fresh mount with nothing going on, then while N files of 128 MiB go up from the same
# mount, N at and above the transfer limit. Each figure is the slowest of the opens timed.
open_limit=4
open_counts=("$open_limit" $((open_limit * 2)))
opens=5
seed_open() {
  local i
  for i in $(seq 1 $(( opens * (1 + ${#open_counts[@]}) ))); do
    head -c 1024 /dev/urandom | s3 -X PUT --data-binary @- -o /dev/null "$endpoint/$bucket/open-$1/c$i.txt"
  done
}
# Runs `$1 DIR I` for I in $3..$4, each timed, and leaves the slowest in open_slowest.
slowest_of() {
  local run=$1 dir=$2 i t took
  open_slowest=0
  for i in $(seq "$3" "$4"); do
    t=$(now)
    "$run" "$dir" "$i" || return 1
    took=$(since "$t")
    open_slowest=$(awk -v a="$open_slowest" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
  done
}
# A cold file opened through a mount at $1; one fetched with a bare GET ($1 unused).
open_in_mount() { cat "$1/c$2.txt" >/dev/null; }
open_with_get() { s3 -o /dev/null "$endpoint/$bucket/open-base/c$2.txt"; }
time_opens() { slowest_of open_in_mount "$@"; }
# The bare GETs of the objects $1..$2 under open-base.
time_gets() { slowest_of open_with_get - "$@"; }
measure_open() {
  local sys=$1 point=$work/mnt-$1-open n first cps=() i
  mkdir -p "$point"
  mounts+=("$point")
  seed_open "$sys"
  "mount_$sys" "$point"
  pids+=("$mount_pid")
  until_true 30 mountpoint -q "$point" || return 1
  ls "$point/open-$sys" >/dev/null || return 1
  time_opens "$point/open-$sys" 1 "$opens" || return 1
  result[$sys,open-idle]=$open_slowest
  first=$((opens + 1))
  for n in "${open_counts[@]}"; do
    mkdir -p "$point/up-$sys-$n" || return 1
    cps=()
    for i in $(seq 1 "$n"); do
      cp "$work/open-big.bin" "$point/up-$sys-$n/u$i.bin" &
      cps+=($!)
    done
    # Until every upload is under way: the copies returned (s3fs uploads while closing, so
    # not waiting for it there) and the mount's own delay before it sends has passed.
    if [ "$sys" = s3fs ]; then sleep 2; else wait "${cps[@]}" || return 1; fi
    case "$sys" in
      ours) sleep 1 ;;
      rclone) sleep 6 ;;  # its write-back delay is 5 s
    esac
    time_opens "$point/open-$sys" "$first" $((first + opens - 1)) || return 1
    result[$sys,open-$n]=$open_slowest
    # The server's own share: bare GETs of other cold objects while the same uploads run.
    if [ "$sys" = ours ]; then
      time_gets "$first" $((first + opens - 1))
      result[base,open-$n]=$open_slowest
    fi
    # Whether the uploads were still running when the last open returned.
    if count_is "up-$sys-$n/" "$n"; then result[$sys,open-$n]="${open_slowest}*"; fi
    first=$((first + opens))
    wait "${cps[@]}" 2>/dev/null || true
    # Bounded more tightly than other waits: a mount whose upload keeps failing would hold the
    # run for its whole retry schedule.
    until_true 180 count_is "up-$sys-$n/" "$n" || return 1
  done
  unmount "$point" "$mount_pid" "$sys"
}
if wants open; then
  head -c $((128 * 1024 * 1024)) /dev/urandom >"$work/open-big.bin"
  seed_open base
  time_gets 1 "$opens"
  result[base,open-idle]=$open_slowest
  for sys in "${systems[@]}"; do
    echo "mount-bench: $sys, open" >&2
    if ! measure_open "$sys"; then
      echo "mount-bench: $sys did not get through open; the end of its log:" >&2
      tail -5 "$work/$sys.log" >&2 || true
      unmount "$work/mnt-$sys-open" "$mount_pid" "$sys"
    fi
  done
fi

# The big file read cold alone, beside curl's GET of the same object into a file on the same
# disk, turn about so that both see the same load; each mount is fresh, so nothing is cached.
if wants cold; then
  [ -f "$work/big.bin" ] || head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
  for i in $(seq 1 "$runs"); do
    s3 -X PUT -T "$work/big.bin" -o /dev/null "$endpoint/$bucket/cold/big-$i.bin"
  done
  for sys in "${systems[@]}"; do
    echo "mount-bench: $sys, cold" >&2
    point=$work/mnt-$sys-cold
    mkdir -p "$point"
    mounts+=("$point")
    took_base=() took_sys=() loads=()
    for i in $(seq 1 "$runs"); do
      loads+=("$(cut -d' ' -f1 /proc/loadavg)")
      t=$(now); s3 -o "$work/cold-read.bin" "$endpoint/$bucket/cold/big-$i.bin"
      took_base+=("$(since "$t")")
      "mount_$sys" "$point"
      pids+=("$mount_pid")
      if until_true 30 mountpoint -q "$point" && ls "$point/cold" >/dev/null; then
        t=$(now)
        if cat "$point/cold/big-$i.bin" >/dev/null; then took_sys+=("$(since "$t")"); fi
      fi
      unmount "$point" "$mount_pid" "$sys"
      # Kept until now, as the mount keeps what it fetched: memory that a machine has not used
      # before can cost several times more to fill than memory just freed (on virtual machines
      # especially), and curl would otherwise write into the pages its last file gave back.
      rm -f "$work/cold-read.bin"
    done
    echo "mount-bench: $sys, cold: curl into a file ${took_base[*]}; $sys ${took_sys[*]:-fail};" \
      "load ${loads[*]}" >&2
    result[base,cold-$sys]=$(median "${took_base[@]}")
    [ "${#took_sys[@]}" -eq 0 ] || result[$sys,cold]=$(median "${took_sys[@]}")
    result[$sys,cold-load]=$(median "${loads[@]}")
  done
fi

# Workloads: ordinary commands, each in a folder (prefix) of its own on the bucket, timed until
# the command returns and until the bucket holds what it made, then checked through a mount of
# the same state and through a fresh one.

# One page of a listing as "key relative to the prefix<TAB>size<TAB>ETag", folder markers left
# out, then "#next<TAB>token" when more pages follow.
parse_listing_py='
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
prefix = sys.argv[1]
for c in root.iter(ns + "Contents"):
    key = c.findtext(ns + "Key")
    if not key.endswith("/"):
        print("%s\t%s\t%s" % (key[len(prefix):], c.findtext(ns + "Size"),
                              c.findtext(ns + "ETag", "").strip("\"")))
if root.findtext(ns + "IsTruncated") == "true":
    print("#next\t" + root.findtext(ns + "NextContinuationToken"))
'
server_manifest() {
  local prefix=$1 token="" url out
  while :; do
    url="$endpoint/$bucket?list-type=2&prefix=$(uri "$prefix")"
    [ -z "$token" ] || url="$endpoint/$bucket?continuation-token=$(uri "$token")&list-type=2&prefix=$(uri "$prefix")"
    out=$(s3 --max-time 60 "$url" | python3 -c "$parse_listing_py" "$prefix") || return 1
    printf '%s\n' "$out" | grep -v -e '^#next' -e '^$' || true
    token=$(printf '%s\n' "$out" | sed -n 's/^#next\t//p')
    [ -n "$token" ] || break
  done
}
# Files under a folder as "relative path<TAB>size<TAB>MD5" ($2 = 1) or with the MD5 left empty.
manifest() {
  local dir=$1 sums=$2
  (
    cd "$dir" || exit 1
    {
      if [ "$sums" = 1 ]; then find . -type f -print0 | xargs -0 -r md5sum; fi
      echo '#sizes'
      find . -type f -printf '%P\t%s\n'
    } | awk -F'\t' '$0 == "#sizes" { sizes = 1; next }
      !sizes { sum[substr($0, 37)] = substr($0, 1, 32); next }
      { print $1 "\t" $2 "\t" sum[$1] }' | LC_ALL=C sort
  )
}
# True when the prefix holds exactly the files of the manifest $2: same names and sizes, and the
# same MD5 where the manifest has one and the object's ETag is one (not a multipart upload's).
holds() {
  local got
  got=$(server_manifest "$1") || return 1
  awk -F'\t' 'NR == FNR { size[$1] = $2; sum[$1] = $3; want++; next }
    $1 == "" { next }
    { got++
      if (!($1 in size) || size[$1] != $2) bad = 1
      else if (sum[$1] != "" && index($3, "-") == 0 && sum[$1] != $3) bad = 1 }
    END { exit (bad || got != want) }' "$2" - <<<"$got"
}

# A command under the limit; run_status says "timeout" or "fail" when it did not succeed. With
# trace_to set, under strace, which sums each system call's wall time there (the last command of
# a workload is the one that stays).
trace_to=""
bounded() {
  local rc=0 wrap=()
  [ -z "$trace_to" ] || wrap=(strace -f -w -c -o "$trace_to")
  timeout -k 10 "$limit" "${wrap[@]}" "$@" >>"$work/commands.log" 2>&1 || rc=$?
  case $rc in
    0) run_status="" ;;
    124|137) run_status=timeout ;;
    *) run_status=fail ;;
  esac
  [ "$rc" -eq 0 ]
}

# Peak thread count and resident memory (KiB) of process $1, sampled every 0.1 s and written to
# $2 when the process ends or the sampler is stopped (SIGTERM).
sample_peaks() {
  trap - ERR
  set +e
  local pid=$1 out=$2 threads=0 rss=0 k v rest
  trap 'echo "$threads $rss" >"$out"; exit 0' TERM
  while [ -r "/proc/$pid/status" ]; do
    while read -r k v rest; do
      case "$k" in
        Threads:) if [ "$v" -gt "$threads" ]; then threads=$v; fi ;;
        VmRSS:) if [ "$v" -gt "$rss" ]; then rss=$v; fi ;;
      esac
    done <"/proc/$pid/status" 2>/dev/null || break
    sleep 0.1
  done
  echo "$threads $rss" >"$out"
}
start_sampler() {
  rm -f "$2"
  sample_peaks "$1" "$2" &
  sampler_pid=$!
  pids+=("$sampler_pid")
}
# Leaves the peaks in peak_threads and peak_rss (KiB), empty when nothing was sampled.
stop_sampler() {
  kill -TERM "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  peak_threads="" peak_rss=""
  if [ -s "$1" ]; then read -r peak_threads peak_rss <"$1"; fi
}
# After a wait for the bucket ran out: what differs, in the log and its start on standard error.
tell_difference() {
  local prefix=$1 expected=$2
  {
    echo "== $prefix: the expected files (<) against the bucket (>)"
    diff <(cut -f1,2 "$expected") <(server_manifest "$prefix" | LC_ALL=C sort | cut -f1,2) || true
  } >>"$work/difference.log" 2>&1
  grep -A6 -F "== $prefix:" "$work/difference.log" | tail -n +2 | sed 's/^/mount-bench:   /' >&2 || true
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Corvane's fresh mounts each get an account (and so a container and a database) of their own,
# as a second machine would.
ours_accounts=0
new_ours_account() {
  ours_accounts=$((ours_accounts + 1))
  local home=$work/home-$ours_accounts
  mkdir -m 0700 "$home"
  acct_id=$(echo "$key" | HOME=$home "$account" add --display-name Bench --endpoint "$endpoint" \
    --region us-east-1 --bucket "$bucket" --access-key "$key" --path-style --flavor other \
    2>>"$work/ours.log")
  acct_container=$(find "$home/.local/share" -mindepth 1 -maxdepth 1 -type d | head -1)
}
# Mounts at $2 with the state named $3 (rclone with its full cache); mount_pid is the process.
mount_as() {
  local sys=$1 point=$2 state=$3
  case "$sys" in
    ours)
      if [ -z "${id_of[$state]:-}" ]; then
        new_ours_account
        id_of[$state]=$acct_id container_of[$state]=$acct_container
      fi
      mount_ours "$point" "$state" "${id_of[$state]}" "${container_of[$state]}" ;;
    rclone) mount_rclone "$point" "$state" full ;;
    s3fs) mount_s3fs "$point" ;;
  esac
  pids+=("$mount_pid")
  until_true 30 mountpoint -q "$point"
}
declare -A id_of container_of

# Five partial reads of a cold file (head -c 4096, as a file manager's preview or `file` does) on
# a fresh mount that reaches moto through a forwarder of our own, which counts the bytes the
# server sent; counted from the first read until nothing came for 3 s, beside the file's size. A
# mount that fetches the file again at every open shows several times its size; one that keeps
# the first download, about its size.
counting_forwarder_py='
import asyncio, sys
upstream_port, count_file = int(sys.argv[1]), sys.argv[2]
sent = 0
async def pipe(reader, writer, counted):
    global sent
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if counted:
                sent += len(data)
                with open(count_file, "w") as f:
                    f.write(str(sent))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()
async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    await asyncio.gather(pipe(client_reader, server_writer, False),
                         pipe(server_reader, client_writer, True))
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()
asyncio.run(main())
'
counted() { cat "$work/forwarded.count" 2>/dev/null || echo 0; }
# Waits (bounded by --limit) until the forwarder has sent nothing for 3 s; prints its count.
quiet_count() {
  local last next i
  last=$(counted)
  next=$last
  for i in $(seq 1 $((limit / 3))); do
    sleep 3
    next=$(counted)
    [ "$next" = "$last" ] && break
    last=$next
  done
  echo "$next"
}
if wants partial; then
  [ -f "$work/big.bin" ] || head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
  s3 -X PUT -T "$work/big.bin" -o /dev/null "$endpoint/$bucket/partial/big.bin"
  python3 -c "$counting_forwarder_py" "$port" "$work/forwarded.count" >"$work/forwarder.port" &
  pids+=("$!")
  until_true 10 test -s "$work/forwarder.port"
  through=http://127.0.0.1:$(cat "$work/forwarder.port")
  for sys in "${systems[@]}"; do
    echo "mount-bench: $sys, partial" >&2
    point=$work/mnt-$sys-partial
    mkdir -p "$point"
    mounts+=("$point")
    if [ "$sys" = ours ]; then
      endpoint=$through new_ours_account
      mount_ours "$point" "partial" "$acct_id" "$acct_container"
    else
      endpoint=$through "mount_$sys" "$point"
    fi
    pids+=("$mount_pid")
    if until_true 30 mountpoint -q "$point" && ls "$point/partial" >/dev/null; then
      before=$(quiet_count)
      read_all=1
      for i in 1 2 3 4 5; do
        timeout -k 10 "$limit" head -c 4096 "$point/partial/big.bin" >/dev/null || read_all=0
      done
      after=$(quiet_count)
      if [ "$read_all" -eq 1 ]; then
        result[$sys,partial]=$(awk -v b=$((after - before)) 'BEGIN { printf "%.1f", b / 1048576 }')
      else
        result[$sys,partial]=fail
      fi
    fi
    unmount "$point" "$mount_pid" "$sys"
  done
fi

# A tree of $2 text files in $3 folders, each of 1 to $4 lines, the same on every run.
make_tree() {
  local root=$1 i
  for i in $(seq 0 $(($3 - 1))); do mkdir -p "$root/d$(printf %02d "$i")"; done
  awk -v root="$root" -v n="$2" -v dirs="$3" -v most="$4" 'BEGIN {
    for (i = 1; i <= n; i++) {
      path = sprintf("%s/d%02d/f%05d.txt", root, i % dirs, i)
      lines = 1 + (i * 7919) % most
      for (j = 1; j <= lines; j++) print "file " i ", line " j " of " lines > path
      close(path)
    } }'
}
git_fixed() {
  GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_NAME=Bench \
    GIT_COMMITTER_EMAIL=bench@example.invalid GIT_AUTHOR_DATE=@1600000000 \
    GIT_COMMITTER_DATE=@1600000000 git -c safe.directory='*' "$@"
}
git_files=300
untar_files=800
rsync_files=300
sqlite_rows=10000
sqlite_batches=100
# Each workload: prepare_W (once, locally), run_W DIR (the timed command), expect_W DIR (the
# manifest the bucket must end up holding) and check_W DIR (true when the result is whole).
prepare_git() {
  make_tree "$work/src-git" "$git_files" 12 60
  git_fixed -C "$work/src-git" init -q -b main
  git_fixed -C "$work/src-git" add -A
  git_fixed -C "$work/src-git" commit -q -m first
  find "$work/src-git" -name 'f*0.txt' -exec sh -c 'echo changed >>"$1"' _ {} \;
  git_fixed -C "$work/src-git" commit -q -a -m second
  git_fixed -C "$work/src-git" gc -q
}
run_git() { bounded git clone -q "$work/src-git" "$1"; }
expect_git() { manifest "$1" 0; }
check_git() {
  timeout -k 10 "$limit" git -c safe.directory='*' -C "$1" fsck --full --strict --no-progress &&
    [ -z "$(GIT_OPTIONAL_LOCKS=0 timeout -k 10 "$limit" git -c safe.directory='*' \
      -c core.filemode=false -C "$1" status --porcelain)" ] &&
    timeout -k 10 "$limit" diff -r --exclude=.git "$work/src-git" "$1"
}
prepare_untar() {
  make_tree "$work/src-untar" "$untar_files" 40 20
  tar --sort=name --mtime=@1600000000 --owner=0 --group=0 --numeric-owner \
    -C "$work/src-untar" -cf "$work/untar.tar" .
}
# No chown: what a user who is not root gets.
run_untar() { bounded mkdir -p "$1" && bounded tar --no-same-owner -xf "$work/untar.tar" -C "$1"; }
expect_untar() { manifest "$work/src-untar" 1; }
check_untar() { timeout -k 10 "$limit" diff -r "$work/src-untar" "$1"; }
# A tree of small files, as a person copies a project folder into the mount.
# Its manifest is made beforehand: summing the files would otherwise count in the mount's time.
prepare_cp() {
  make_tree "$work/src-cp" "$cp_files" 30 40
  manifest "$work/src-cp" 1 >"$work/manifest-cp"
}
run_cp() { bounded cp -r "$work/src-cp" "$1"; }
expect_cp() { cat "$work/manifest-cp"; }
check_cp() { timeout -k 10 "$limit" diff -r "$work/src-cp" "$1"; }
prepare_rsync() { make_tree "$work/src-rsync" "$rsync_files" 10 400; }
run_rsync() { bounded rsync -a "$work/src-rsync/" "$1/"; }
expect_rsync() { manifest "$work/src-rsync" 1; }
check_rsync() { timeout -k 10 "$limit" diff -r "$work/src-rsync" "$1"; }
prepare_sqlite() {
  awk -v rows="$sqlite_rows" -v batches="$sqlite_batches" 'BEGIN {
    print "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT NOT NULL);"
    per = rows / batches
    for (b = 0; b < batches; b++) {
      print "BEGIN;"
      for (i = b * per + 1; i <= (b + 1) * per; i++)
        printf "INSERT INTO t(n, s) VALUES (%d, %c%s %06d%c);\n", i * 3, 39, "row", i, 39
      print "COMMIT;"
    } }' >"$work/sqlite.sql"
  sqlite3 -bail "$work/sqlite-ref.db" <"$work/sqlite.sql"
  sqlite_answer=$(sqlite3 "$work/sqlite-ref.db" "$sqlite_query")
}
sqlite_query='PRAGMA integrity_check; SELECT count(*), sum(n), max(s) FROM t;'
run_sqlite() { bounded mkdir -p "$1" && bounded sqlite3 -bail "$1/bench.db" <"$work/sqlite.sql"; }
expect_sqlite() { manifest "$1" 1; }
check_sqlite() {
  [ "$(timeout -k 10 "$limit" sqlite3 -readonly "$1/bench.db" "$sqlite_query")" = "$sqlite_answer" ]
}
prepare_wait() { make_tree "$work/src-wait" "$wait_files" 10 2; }
expect_wait() { manifest "$work/src-wait" 1; }
check_wait() { timeout -k 10 "$limit" diff -r "$work/src-wait" "$1"; }

# The folder shows exactly the files (names and sizes) of the manifest $2: a leftover such as a
# lock file that a fresh mount brings back breaks the next command.
same_files() {
  diff <(cut -f1,2 "$2") <(timeout -k 10 "$limit" find "$1" -type f -printf '%P\t%s\n' |
    LC_ALL=C sort)
}
# The result is checked through a mount of the same state, then through a fresh one.
check_twice() {
  local sys=$1 w=$2 point=$3 dir=$4 how rc
  for how in remount fresh; do
    result[$sys,$w-$how]=FAIL
    if mount_as "$sys" "$point" "$w$([ "$how" = fresh ] && echo -fresh)"; then
      echo "== $sys $w, check after the $how" >>"$work/commands.log"
      rc=0
      { "check_$w" "$point/$dir" &&
        same_files "$point/$dir" "$work/expect-$sys-$w"; } >>"$work/commands.log" 2>&1 || rc=$?
      case $rc in
        0) result[$sys,$w-$how]=ok ;;
        124|137) result[$sys,$w-$how]=timeout ;;
      esac
    fi
    unmount "$point" "$mount_pid" "$sys"
  done
}

# One workload on one mount; false when the mount could not be had.
workload() {
  local sys=$1 w=$2 point=$work/mnt-$1-$2 dir=w-$2-$1 t
  mkdir -p "$point"
  mounts+=("$point")
  mount_as "$sys" "$point" "$w" || return 1
  echo "== $sys $w" >>"$work/commands.log"
  start_sampler "$mount_pid" "$work/peaks-$sys-$w"
  [ "$trace" -eq 0 ] || trace_to=$work/trace-$sys-$w.txt
  t=$(now)
  local ran=0
  "run_$w" "$point/$dir" && ran=1
  trace_to=""
  if [ "$ran" -eq 1 ]; then
    result[$sys,$w-ran]=$(since "$t")
    if "expect_$w" "$point/$dir" >"$work/expect-$sys-$w"; then
      if until_true "$limit" holds "$dir/" "$work/expect-$sys-$w"; then
        result[$sys,$w-held]=$(since "$t")
      else
        result[$sys,$w-held]=timeout
        tell_difference "$dir/" "$work/expect-$sys-$w"
      fi
    else
      result[$sys,$w-held]=fail
    fi
  else
    result[$sys,$w-ran]=$run_status
  fi
  stop_sampler "$work/peaks-$sys-$w"
  result[$sys,$w-threads]=$peak_threads
  [ -z "$peak_rss" ] || result[$sys,$w-rss]=$(mib "$peak_rss")
  unmount "$point" "$mount_pid" "$sys"
  check_twice "$sys" "$w" "$point" "$dir"
}

# Small files written while the server is paused: what waiting work costs the mount process,
# then how long the resumed server takes to receive it all. Their folders are made before the
# pause, so only files wait. A mount that uploads before the write returns blocks until the
# pause ends; the pause ends after paused_limit seconds at most.
paused_limit=$((limit < 180 ? limit : 180))
workload_wait() {
  local sys=$1 w=wait point=$work/mnt-$1-wait dir=w-wait-$1 t writer rc=0
  local idle_threads idle_rss
  mkdir -p "$point"
  mounts+=("$point")
  mount_as "$sys" "$point" "$w" || return 1
  echo "== $sys $w" >>"$work/commands.log"
  bounded mkdir -p "$point/$dir" || return 1
  (cd "$work/src-wait" && find . -mindepth 1 -type d -printf '%P\0') |
    (cd "$point/$dir" && xargs -0 -r timeout -k 10 "$limit" mkdir -p) || return 1
  sleep 1
  start_sampler "$mount_pid" "$work/peaks-$sys-idle"
  sleep 1
  stop_sampler "$work/peaks-$sys-idle"
  idle_threads=${peak_threads:-0} idle_rss=${peak_rss:-0}
  kill -STOP "$server_pid"
  start_sampler "$mount_pid" "$work/peaks-$sys-paused"
  t=$(now)
  timeout -k 10 $((paused_limit + limit)) cp -r "$work/src-wait/." "$point/$dir/" \
    >>"$work/commands.log" 2>&1 &
  writer=$!
  if until_true "$paused_limit" sh -c "! kill -0 $writer 2>/dev/null"; then
    result[$sys,wait-ran]=$(since "$t")
    sleep 1
  else
    echo "mount-bench: $sys still writing after ${paused_limit}s of pause; resuming the server" >&2
    result[$sys,wait-ran]=timeout
  fi
  stop_sampler "$work/peaks-$sys-paused"
  [ -z "$peak_threads" ] || result[$sys,wait-threads]=$((peak_threads - idle_threads))
  [ -z "$peak_rss" ] || result[$sys,wait-rss]=$(mib $((peak_rss - idle_rss)))
  kill -CONT "$server_pid"
  start_sampler "$mount_pid" "$work/peaks-$sys-drain"
  t=$(now)
  if until_true "$limit" sh -c "! kill -0 $writer 2>/dev/null"; then
    wait "$writer" || rc=$?
  else
    rc=124
  fi
  if [ "$rc" -ne 0 ]; then
    result[$sys,wait-held]=$([ "$rc" -eq 124 ] && echo timeout || echo fail)
  elif expect_wait >"$work/expect-$sys-wait" &&
    until_true "$limit" holds "$dir/" "$work/expect-$sys-wait"; then
    result[$sys,wait-held]=$(since "$t")
  else
    result[$sys,wait-held]=timeout
    tell_difference "$dir/" "$work/expect-$sys-wait"
  fi
  stop_sampler "$work/peaks-$sys-drain"
  [ -z "$peak_threads" ] || result[$sys,wait-dthreads]=$((peak_threads - idle_threads))
  [ -z "$peak_rss" ] || result[$sys,wait-drss]=$(mib $((peak_rss - idle_rss)))
  unmount "$point" "$mount_pid" "$sys"
  check_twice "$sys" "$w" "$point" "$dir"
}

chosen=()
for w in git untar cp rsync sqlite wait; do
  wants "$w" && chosen+=("$w")
done
for w in "${chosen[@]}"; do
  "prepare_$w"
done
for sys in "${systems[@]}"; do
  for w in "${chosen[@]}"; do
    echo "mount-bench: $sys, $w" >&2
    runner=workload
    [ "$w" = wait ] && runner=workload_wait
    if ! "$runner" "$sys" "$w"; then
      echo "mount-bench: $sys did not get through $w; the end of its log:" >&2
      tail -5 "$work/$sys.log" >&2 || true
      kill -CONT "$server_pid" 2>/dev/null || true
      unmount "$work/mnt-$sys-$w" "$mount_pid" "$sys"
    fi
  done
done

row() {
  printf '| %-44s |' "$1"
  for col in base ours rclone s3fs; do
    printf ' %8s |' "${result[$col,$2]:--}"
  done
  printf '\n'
}
if wants basic; then
  echo
  echo "Seconds; $objects objects listed, $small small files, a $big_mib MiB file (median of $runs"
  echo "files for its rows); $server_name on loopback."
  printf '| %-44s | %8s | %8s | %8s | %8s |\n' measurement "S3 alone" Corvane rclone s3fs
  printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 46))" ---------- ---------- ---------- ----------
  row "ls -l, fresh mount (S3 alone: bare listing)" ls
  row "find, warm" find
  row "$small small files in, until on the server" small
  row "$big_mib MiB written, until on the server" big
  row "  (S3 alone: curl multipart, 16 MiB x 4)" bigmp
  row "  curl multipart just before / it (ratio)" bigratio
  row "$big_mib MiB read cold (S3 alone: curl)" read
  row "  (S3 alone: curl into a file)" readfile
fi
if wants cold; then
  echo
  echo "Seconds, a $big_mib MiB file read (cat) cold on a fresh mount, median of $runs, each run"
  echo "right after a curl GET of the same object into a file (that column's median per mount);"
  echo "the load average before each pair, median; $server_name on loopback."
  printf '| %-44s | %8s | %8s | %8s |\n' mount "curl" "read" "load"
  printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 46))" ---------- ---------- ----------
  for sys in "${systems[@]}"; do
    printf '| %-44s | %8s | %8s | %8s |\n' "$sys" "${result[base,cold-$sys]:--}" \
      "${result[$sys,cold]:--}" "${result[$sys,cold-load]:--}"
  done
fi
if wants partial; then
  echo
  echo "MiB the server sent for five partial reads (head -c 4096) of a cold $big_mib MiB file on a"
  echo "fresh mount, counted until nothing came for 3 s; moto on loopback."
  printf '| %-44s | %10s | %10s |\n' mount "file, MiB" "fetched"
  printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 46))" ------------ ------------
  for sys in "${systems[@]}"; do
    printf '| %-44s | %10s | %10s |\n' "$sys" "$big_mib" "${result[$sys,partial]:--}"
  done
fi
if wants open; then
  echo
  echo "Seconds, the slowest of $opens opens (cat) of cold 1 KiB files on one fresh mount; * when"
  echo "every upload had finished before the last open returned; S3 alone: bare GETs while the"
  echo "Corvane column's uploads ran."
  printf '| %-44s | %8s | %8s | %8s | %8s |\n' measurement "S3 alone" Corvane rclone s3fs
  printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 46))" ---------- ---------- ---------- ----------
  row "cold open, nothing else running" open-idle
  for n in "${open_counts[@]}"; do
    row "cold open while $n x 128 MiB upload" "open-$n"
  done
fi

[ "${#chosen[@]}" -gt 0 ] || exit 0
wrow() {
  printf '| %-62s |' "$1"
  for col in ours rclone s3fs; do
    printf ' %8s |' "${result[$col,$2]:--}"
  done
  printf '\n'
}
echo
echo "Workloads, each in a folder of its own; seconds from the start of the command; the mount"
echo "process's peaks sampled every 0.1 s until the bucket held the result; rclone with"
echo "--vfs-cache-mode full; $server_name on loopback."
printf '| %-62s | %8s | %8s | %8s |\n' measurement Corvane rclone s3fs
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 64))" ---------- ---------- ----------
for w in "${chosen[@]}"; do
  case "$w" in
    git) what="git clone, $git_files files" ;;
    untar) what="tar -x, $untar_files files" ;;
    cp) what="cp -r, $cp_files files" ;;
    rsync) what="rsync -a, $rsync_files files" ;;
    sqlite) what="sqlite3, $sqlite_rows rows in $sqlite_batches commits" ;;
    wait) what="$wait_files files, server paused" ;;
  esac
  if [ "$w" = wait ]; then
    wrow "$what: written (timeout: blocked)" wait-ran
    wrow "$what: peak threads above idle, paused" wait-threads
    wrow "$what: peak RSS above idle, paused, MiB" wait-rss
    wrow "$what: on the server, from the resume" wait-held
    wrow "$what: peak threads above idle, draining" wait-dthreads
    wrow "$what: peak RSS above idle, draining, MiB" wait-drss
  else
    wrow "$what: command returned" "$w-ran"
    wrow "$what: until on the server" "$w-held"
    wrow "$what: peak threads" "$w-threads"
    wrow "$what: peak RSS, MiB" "$w-rss"
  fi
  wrow "$what: check after a remount" "$w-remount"
  wrow "$what: check on a fresh mount" "$w-fresh"
done

if [ "$trace" -eq 1 ]; then
  echo
  echo "Where each command spent its time (strace -f -w -c; the most costly calls first):"
  for w in "${chosen[@]}"; do
    [ "$w" = wait ] && continue
    for sys in "${systems[@]}"; do
      [ -s "$work/trace-$sys-$w.txt" ] || continue
      echo "-- $w, $sys"
      awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" {
             printf "   %-12s %7d calls %9.0f us each %8.3f s in all\n", $NF, $4, $3, $2 }' \
        "$work/trace-$sys-$w.txt" | head -6
    done
  done
fi

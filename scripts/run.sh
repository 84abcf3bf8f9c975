#!/usr/bin/env bash
# Set-up, build, then the main job against local peers: a transfer server on
# 127.0.0.1 with a temporary storage root; a sample scene folder is uploaded
# through the transfer client, downloaded back into another folder, and the
# two trees are compared.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BIN="$(pwd)/${BUILD_DIR:-build}/bin"

work=$(mktemp -d)
server_pid=""
ftp_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  # vsftpd runs in a session of its own: end it with its connection children.
  [ -n "$ftp_pid" ] && kill -TERM -- "-$ftp_pid" 2>/dev/null && wait "$ftp_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A scene folder: a large scene file, textures in a subfolder, an empty folder.
scene="$work/scenes/villa"
mkdir -p "$scene/textures" "$scene/empty" "$work/storage" "$work/download"
# Large enough that the 2-second progress reports show at full speed.
head -c 600000000 /dev/urandom > "$scene/villa.max"
head -c 1200000 /dev/urandom > "$scene/textures/wall.jpg"
head -c 800000 /dev/urandom > "$scene/textures/floor.png"
echo "render: 1920x1080, 4 cameras" > "$scene/job.txt"

# The programs write their logs into the current folder.
cd "$work"

echo "== transfer server"
"$BIN/brov_server" --port 0 --mount "$work/storage" --app render:render \
  --log "$work/server.log" > "$work/server.out" </dev/null &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^listening/ {print $3; exit}' "$work/server.out")
[ -n "$port" ] || { echo "brov_server did not start"; cat "$work/server.out"; exit 1; }
echo "brov_server listening on 127.0.0.1:$port, storage $work/storage"

# Full speed. brov_host shows each running file and ends with one summary line
# (files the server holds already count as "skipped").
host=("$BIN/brov_host" --server "127.0.0.1:$port" --user-path /demo --retries 3 --verify 1)

echo "== upload $scene to /projects"
"${host[@]}" --remote /projects upload "$scene" </dev/null

echo "== download /projects/villa to $work/download"
"${host[@]}" --local "$work/download" download-dir /projects/villa </dev/null

echo "== compare"
if diff -r "$scene" "$work/download/villa"; then
  echo "round trip verified: $(find "$scene" -type f | wc -l) files, $(find "$scene" -mindepth 1 -type d | wc -l) folders"
else
  echo "round trip FAILED"
  exit 1
fi

# The same client over FTP: vsftpd with anonymous writes below /pub, on the
# FTP control port 21 of a free loopback address.
echo "== FTP server"
ftp_address=""
for i in 2 3 4 5 6 7 8 9; do
  if ! (exec 3<>"/dev/tcp/127.0.0.$i/21") 2>/dev/null; then ftp_address="127.0.0.$i"; break; fi
done
[ -n "$ftp_address" ] || { echo "no free loopback address for port 21"; exit 1; }
ftp_root="$work/ftp/root"
mkdir -p "$ftp_root/pub" "$work/ftp/empty" "$work/ftp-down"
chmod 755 "$work" "$work/ftp" "$ftp_root"
chown ftp:ftp "$ftp_root/pub"
cat > "$work/ftp/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$ftp_address
listen_port=21
background=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/ftp/empty
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$ftp_root
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
xferlog_enable=NO
EOF
setsid /usr/sbin/vsftpd "$work/ftp/vsftpd.conf" </dev/null &
ftp_pid=$!
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/$ftp_address/21") 2>/dev/null && break
  sleep 0.1
done
echo "vsftpd listening on $ftp_address:21, anonymous root $ftp_root"

ftp_host=("$BIN/brov_host" --method ftp --ftp-host "$ftp_address" --server "127.0.0.1:$port" --user-path /demo
          --retries 3 --verify 1)

echo "== FTP upload of villa.max and job.txt to /pub/projects/villa"
"${ftp_host[@]}" --remote /pub/projects/villa upload "$scene/villa.max" "$scene/job.txt" </dev/null

echo "== FTP download back to $work/ftp-down"
"${ftp_host[@]}" --remote /pub/projects/villa --local "$work/ftp-down" download villa.max job.txt </dev/null

echo "== compare"
if cmp "$scene/villa.max" "$work/ftp-down/villa.max" && cmp "$scene/job.txt" "$work/ftp-down/job.txt"; then
  echo "FTP round trip verified: 2 files"
else
  echo "FTP round trip FAILED"
  exit 1
fi

# The same scene file and job description over FASP: the Aspera sessions of
# the transfer client against the FASP kit stand-in, whose remote end stores
# below $QOR_FASP_REMOTE_ROOT.
echo "== aspera upload of villa.max and job.txt to /projects/aspera"
export QOR_FASP_REMOTE_ROOT="$work/fasp-storage"
mkdir -p "$QOR_FASP_REMOTE_ROOT" "$work/aspera-download"
aspera=("$BIN/brov_host" --method aspera --server 127.0.0.1:33001 --user demo --user-path /demo
        --aspera-rate 20000 --retries 3)
"${aspera[@]}" --remote /projects/aspera upload "$scene/villa.max" "$scene/job.txt" </dev/null

echo "== aspera download of both to $work/aspera-download"
"${aspera[@]}" --remote /projects/aspera --local "$work/aspera-download" download villa.max job.txt </dev/null

echo "== compare"
if cmp "$scene/villa.max" "$work/aspera-download/villa.max" && cmp "$scene/job.txt" "$work/aspera-download/job.txt"; then
  echo "aspera round trip verified: 2 files"
else
  echo "aspera round trip FAILED"
  exit 1
fi

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those missing),
# then configures and builds the tree in ./build. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake g++ make pkg-config
  qtbase5-dev libqt5websockets5-dev libqt5sql5-sqlite
  liblog4cpp5-dev libudt-dev libjsoncpp-dev libcurl4-openssl-dev libsqlite3-dev libssl-dev
  # test peers and tools
  python3 python3-pyftpdlib python3-websockets vsftpd
  # a disk slower than the network (testing/slow_disk.py, a FUSE file system)
  python3-fusepy fuse
  xvfb xauth fonts-noto-cjk
  p7zip-full sqlite3 curl openssl
  # the stacks of a test shard about to be killed at its time limit
  gdb
  # clicks in another program's window (the launcher's tests)
  xdotool
  # benchmark reference: an FTP mirror client
  lftp
  # the ThreadSanitizer run's Qt annotations (scripts/tsan.sh) read Qt's private headers
  qtbase5-private-dev
  # what the unpacked proftpd below needs
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# pure-ftpd and proftpd, peers of the FTP tests: unpacked, not installed (as
# packages they conflict with vsftpd).
PEERS_DIR=.cache/ftp-peers
for p in pure-ftpd proftpd-core; do
  if [ ! -d "$PEERS_DIR/$p" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    debs=$(mktemp -d)
    if ! (cd "$debs" && apt-get download -q "$p" </dev/null); then
      $SUDO apt-get update -q </dev/null
      (cd "$debs" && apt-get download -q "$p" </dev/null)
    fi
    mkdir -p "$PEERS_DIR"
    rm -rf "$PEERS_DIR/$p.partial"
    dpkg-deb -x "$debs"/*.deb "$PEERS_DIR/$p.partial"
    mv "$PEERS_DIR/$p.partial" "$PEERS_DIR/$p"
    rm -rf "$debs"
  fi
done

BUILD_DIR="${BUILD_DIR:-build}"
mkdir -p "$BUILD_DIR"
log="$BUILD_DIR/build.log"
echo "setup: building in $BUILD_DIR (log: $log)"
# The build's own lines go to the log; on failure its end is shown here.
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
       && cmake --build "$BUILD_DIR" -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "setup: the build failed (whole log: $log)"
  exit 1
fi

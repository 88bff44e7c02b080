#!/usr/bin/env bash
# What the Windows build needs that Debian ships for Linux only: SQLite (the amalgamation made
# from Debian's sqlite3 source package) and libmosquitto (built for MinGW from Debian's mosquitto
# source package, without TLS: Debian has no OpenSSL for MinGW). Both from the Debian mirror's
# source packages, built once into build/windows-deps/.
set -euo pipefail
cd "$(dirname "$0")/.."
DEPS=$PWD/build/windows-deps
[ -f "$DEPS/sqlite/sqlite3.c" ] && [ -f "$DEPS/mosquitto/lib/libmosquitto_static.a" ] && exit 0
mkdir -p "$DEPS/src"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  # The same mirror and suites as the binary packages, for their sources.
  "${sudo[@]}" tee /etc/apt/sources.list.d/kelmo-src.sources > /dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  "${sudo[@]}" apt-get update -qq
fi
cd "$DEPS/src"
[ -n "$(ls sqlite3_*.orig.tar.xz 2>/dev/null)" ] || apt-get source --download-only -qq sqlite3 2>/dev/null
[ -n "$(ls mosquitto_*.orig.tar.gz 2>/dev/null)" ] || apt-get source --download-only -qq mosquitto 2>/dev/null

if [ ! -f "$DEPS/sqlite/sqlite3.c" ]; then
  echo "windows-deps: SQLite's amalgamation from $(ls sqlite3_*.orig.tar.xz)"
  rm -rf sqlite && mkdir sqlite && tar xJf sqlite3_*.orig.tar.xz -C sqlite --strip-components=1
  (cd sqlite && ./configure --disable-tcl > configure.log 2>&1 && make sqlite3.c > make.log 2>&1)
  mkdir -p "$DEPS/sqlite"
  cp sqlite/sqlite3.c sqlite/sqlite3.h "$DEPS/sqlite/"
fi

if [ ! -f "$DEPS/mosquitto/lib/libmosquitto_static.a" ]; then
  echo "windows-deps: libmosquitto for MinGW from $(ls mosquitto_*.orig.tar.gz)"
  rm -rf mosquitto && mkdir mosquitto && tar xzf mosquitto_*.orig.tar.gz -C mosquitto --strip-components=1
  cmake -S mosquitto -B mosquitto/build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$OLDPWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
    -DDOCUMENTATION=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=OFF > mosquitto.log 2>&1
  cmake --build mosquitto/build --target libmosquitto_static >> mosquitto.log 2>&1
  mkdir -p "$DEPS/mosquitto/lib" "$DEPS/mosquitto/include"
  cp mosquitto/build/lib/libmosquitto_static.a "$DEPS/mosquitto/lib/"
  cp mosquitto/include/mosquitto.h mosquitto/include/mqtt_protocol.h "$DEPS/mosquitto/include/"
fi

#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking Glowmark needs.
# Idempotent and non-interactive: when everything is present it only checks and exits.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2         # routes, rules and links inside the network-namespace tests
  # a headless X server for the display tests: Xorg with the dummy video driver (sixteen outputs
  # with real gamma ramps), and Xvfb where Xorg cannot start
  xserver-xorg-core xserver-xorg-video-dummy xvfb
  # runtime libraries
  libasio-dev      # dispatch queues, timers, signal handling
  libfmt-dev       # message formatting
  libpugixml-dev   # property-list (XML) files: Info.plist and user defaults
  nlohmann-json3-dev
  libsqlite3-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libx11-dev libxrandr-dev   # display gamma ramps and EDIDs through X11 RandR
  # gamma ramps of Wayland compositors that offer gamma control: the client and server libraries,
  # the scanner that generates the protocol code, and the xdg-output protocol's definition
  libwayland-dev libwayland-bin wayland-protocols
  sway             # a real wlroots compositor for the Wayland display test (headless backend)
  # the desktop front end: alert dialogs (the tray item and its menu are served with GDBus),
  # the Secret Service store and opening links through GIO
  libgtk-3-dev libsecret-1-dev
  xdg-utils        # xdg-open, the fallback for opening links
  # the desktop tests: a private session bus and an unlocked keyring for the Secret Service
  dbus-bin gnome-keyring
  # loopback HTTP servers in tests and the local collector
  libcpp-httplib-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

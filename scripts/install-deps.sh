#!/usr/bin/env bash
# Installs every Debian package that building, running and testing quendo need.
# Idempotent: quiet when everything is present; one `apt-get update` when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  clang-15
  libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libcli11-dev libtomlplusplus-dev libyaml-cpp-dev libfmt-dev
  libsqlite3-dev libpq-dev libmariadb-dev libhiredis-dev liblmdb-dev libcrypt-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev libxlsxwriter-dev zlib1g-dev libgoogle-perftools-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk curl procps python3-jwt python3-openpyxl zbar-tools tzdata
  mariadb-server mariadb-client postgresql redis-server
  nginx-light prometheus chromium google-perftools fonts-wqy-microhei gnuplot-nox
  dpkg-dev systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm bring the API viewer's assets; the machine image usually has them already.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The server packages start their own instances; tests run private ones on other ports
  # (nginx and Prometheus too: the cluster and scrape tests start their own).
  for svc in mariadb postgresql redis-server nginx prometheus; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi

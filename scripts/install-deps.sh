#!/usr/bin/env bash
# Installs the Debian packages that are missing, asking apt only when
# something is, so repeated runs are fast.
#
#   scripts/install-deps.sh --run         what building and running the proxy need
#   scripts/install-deps.sh [--test]      that and the peers the tests drive
#   scripts/install-deps.sh PACKAGE...    these packages (scripts/fuzz.sh asks for clang)
set -euo pipefail

# The build configures the tests too, hence GoogleTest and Python.
run_packages=(
  g++ cmake make pkg-config python3
  libgtest-dev libssl-dev zlib1g-dev libpcre2-dev libtinyxml2-dev libntlm0-dev libpam0g-dev
  libboost-context-dev
)
test_packages=(
  "${run_packages[@]}"
  libpam-wrapper
  gzip openssl curl nginx procps chromium chromium-driver python3-selenium squid dante-server tzdata dnsmasq-base
)
# dnsmasq-base is dnsmasq without a system service: the tests run their own,
# answering the test host names.

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  --test | "") packages=("${test_packages[@]}") ;;
  *) packages=("$@") ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done

if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

# nginx's, squid's and dante's packages start system services; the tests run
# their own instances. Services that were there before are left alone.
if command -v systemctl >/dev/null 2>&1; then
  for package in "${missing[@]}"; do
    case "$package" in
      nginx | squid) service="$package" ;;
      dante-server) service=danted ;;
      *) continue ;;
    esac
    systemctl disable --now "$service" >/dev/null 2>&1 || true
  done
fi

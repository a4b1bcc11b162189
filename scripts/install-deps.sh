#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, asking apt only
# when something is missing so repeated runs are fast.
set -euo pipefail

packages=(
  g++ cmake make pkg-config python3
  libgtest-dev libssl-dev zlib1g-dev libpcre2-dev libtinyxml2-dev libntlm0-dev libpam0g-dev
  libpam-wrapper
  gzip openssl curl nginx procps chromium squid dante-server dnsmasq-base
)
# dnsmasq-base is dnsmasq without a system service: the tests run their own,
# answering the test host names.
# Packages named on the command line are installed instead (scripts/fuzz.sh
# asks for clang this way).
if [ "$#" -gt 0 ]; then packages=("$@"); fi

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# nginx's, squid's and dante's packages start system services; the tests run
# their own instances.
if command -v systemctl >/dev/null 2>&1; then
  for service in nginx squid danted; do systemctl disable --now "$service" >/dev/null 2>&1 || true; done
fi

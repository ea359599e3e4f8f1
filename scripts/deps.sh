#!/usr/bin/env bash
# Installs what the build, the program and the tests need: Debian packages and
# the pinned npm packages. Idempotent, and silent when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(
  build-essential cmake ninja-build pkg-config git curl
  libgtest-dev libgmock-dev
  libssh-dev libssl-dev libsodium-dev libargon2-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev libfmt-dev libsimdjson-dev libserialport-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  openssh-server openssh-client openssl age pssh socat mosh locales xvfb xauth x11-utils libx11-dev chromium webkit2gtk-driver nodejs npm python3
  python3-bcrypt zsh fish
)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs may come from elsewhere than Debian; accept any node and npm on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# mosh (its client and the tests' mosh-server) insists on a UTF-8 locale:
# en_US.UTF-8 must exist.
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
  echo "deps: generating the en_US.UTF-8 locale"
  sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  "${sudo[@]}" sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo[@]}" locale-gen >/dev/null
fi

# npm packages, pinned by package-lock.json; reinstall only when the lock changed.
stamp=node_modules/.installed-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "deps: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

# Installs what the launcher needs to build, test and demonstrate, on
# Debian 12. Sourced by test.sh and demo.sh; installs nothing when all is
# there already.
#
# Services: nginx and squid only serve as test peers that the tests and the
# demonstration start themselves, so installing them must not leave a
# system web server or proxy running: service starts are refused while the
# packages go in, and the services this step installed are disabled.
wexl_install_deps() {
  local packages=(build-essential cmake pkg-config libssl-dev openssl libjansson-dev libgtk-3-dev
    openjdk-17-jdk-headless openjdk-17-jre libgtest-dev libgmock-dev libnss-wrapper nginx-light
    xvfb xdotool x11-apps imagemagick curl python3 squid tigervnc-standalone-server
    zip rpm binutils dpkg chromium firefox-esr clang libclang-rt-14-dev libarchive-dev
    libsecret-1-dev glib-networking libproxy1-plugin-webkit gsettings-desktop-schemas
    glib-networking-services dbus-daemon dconf-gsettings-backend dconf-service libglib2.0-bin
    gnome-keyring)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # npm (for web-ext) may come with a nodejs of another origin; only a
  # machine without it gets Debian's.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and sudo is not installed. Either run this" >&2
      echo "command as root (su -c './test.sh' or su -c './demo.sh'), or have" >&2
      echo "them installed first as root:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  # Services enabled before this step stay as they were.
  local services=() s
  for s in nginx squid; do
    wexl_service_enabled "$s" || services+=("$s")
  done
  # A policy that refuses every service start while the packages go in,
  # unless the machine has one of its own (containers often do).
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    $sudo sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy" && own_policy=1
  fi
  local rc=0
  $sudo apt-get update -qq || rc=$?
  [ $rc -eq 0 ] &&
    { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" || rc=$?; }
  [ $own_policy -eq 0 ] || $sudo rm -f "$policy"
  for s in "${services[@]}"; do
    wexl_service_enabled "$s" || continue
    echo "Disabling the system service $s that this install step brought (the tests run their own)"
    if command -v systemctl >/dev/null 2>&1; then
      $sudo systemctl disable --now --quiet "$s" >/dev/null 2>&1 || true
    fi
    $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true
  done
  return $rc
}

# Whether a system service starts at boot (systemd unit or SysV links).
wexl_service_enabled() {
  local s=$1
  if command -v systemctl >/dev/null 2>&1 &&
    [ "$(systemctl is-enabled "$s" 2>/dev/null)" = enabled ]; then
    return 0
  fi
  ls /etc/rc[2-5].d/S??"$s" >/dev/null 2>&1
}

# Installs web-ext (npm), which the Firefox tests drive, under `dir` and
# prints the path of its command. Idempotent; the version is pinned.
wexl_install_web_ext() {
  local dir=$1 version=10.9.0
  local bin="$dir/node_modules/.bin/web-ext"
  if [ ! -x "$bin" ] || [ "$("$bin" --version 2>/dev/null)" != "$version" ]; then
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "web-ext@$version" >&2 ||
      return 1
  fi
  echo "$bin"
}

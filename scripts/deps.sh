# Installs what the launcher needs to build, test and demonstrate, on
# Debian 12. Sourced by test.sh and demo.sh; installs nothing when all is
# there already.
wexl_install_deps() {
  local packages=(build-essential cmake pkg-config libssl-dev openssl libjansson-dev libgtk-3-dev
    openjdk-17-jdk-headless libgtest-dev libgmock-dev libnss-wrapper nginx-light
    xvfb xdotool x11-apps imagemagick curl unzip cpio rpm2cpio python3
    clang libclang-rt-14-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

#!/usr/bin/env bash
# Builds the launcher's installer packages from the project's build, as the
# gateway serves them: QuorvelAppLauncher.deb (dpkg-deb) and
# QuorvelAppLauncher.rpm (rpmbuild), each also zipped on its own
# (QuorvelAppLauncher.deb.zip, QuorvelAppLauncher.rpm.zip).
#
# Package layout (below /opt/wexllinux in the deb, /wexllinux in the rpm):
#   bin/wexllinux       the launcher, debug info stripped, then signed
#   bin/wexl_command.so, bin/wexl_dialogs.so, bin/wexl_desktop.so  its modules, signed the same way
#   bin/version.ini     "WEXL version=<version>"
#   cert/domain.crt     the signer certificate
#   doc/wexllinux.json  the Firefox native-messaging host manifest (USR_PATH)
#   doc/wexllinux-chromium.json  the same for the Chromium family (Chromium,
#                       Google Chrome, Brave, Microsoft Edge, Vivaldi), with
#                       the extension origins allowed to start the host
#   wexllinux.statement the signed statement: the version and every file
#                       above with its size and SHA-256, signed by
#                       `wexlsign --statement` with the signer key (RSA,
#                       SHA-256); the installer writes nothing it does not name
#
# The format "system" makes QuorvelAppLauncher-system.deb instead: the same
# tree installed for every user under /opt/wexllinux (dpkg -i), with the host
# manifests, naming /opt/wexllinux/bin/wexllinux, in the browsers'
# system-wide folders (the list of src/trust/host_manifests.cpp).
#
# Usage: scripts/package.sh --key KEY.pem --cert CERT.pem --out DIR
#          [--build-dir DIR] [--version 9.1.4] [--formats deb,rpm,system]
#   and, to make packages that a launcher must refuse:
#          [--exe FILE] (package this executable) [--no-sign] (executable and
#          modules as they are; the statement is still signed when --key is
#          given, and left out without it)
#          [--unsigned-module NAME] (that module as built, unsigned)
#          [--no-exe] [--ship-cert FILE] (another file as cert/domain.crt)
#   tests/trust/fixtures/forge_package.py makes tampered copies of a package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="$root/build"
version=9.1.4
formats=deb,rpm
key="" cert="" out="" exe="" ship_cert="" sign=1 with_exe=1 unsigned_module=""

die() { echo "package.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --cert) cert=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --formats) formats=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --ship-cert) ship_cert=$2; shift 2 ;;
    --no-sign) sign=0; shift ;;
    --no-exe) with_exe=0; shift ;;
    --unsigned-module) unsigned_module=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ -n "$out" ] || die "--out is required"
[ -n "$cert" ] || die "--cert is required"
[ $sign -eq 0 ] || [ -n "$key" ] || die "--key is required unless --no-sign"
[ -n "$exe" ] || exe="$build_dir/wexllinux"
[ -n "$ship_cert" ] || ship_cert="$cert"
[[ "$version" =~ ^[0-9.]+$ ]] || die "version must be digits and dots"
signer="$build_dir/wexlsign"

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wexl-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree every package holds.
tree="$work/tree"
mkdir -p "$tree/bin" "$tree/cert" "$tree/doc"
if [ $with_exe -eq 1 ]; then
  if [ $sign -eq 1 ]; then
    [ -x "$signer" ] || die "signing tool $signer not built"
    objcopy --strip-debug "$exe" "$work/stripped"
    "$signer" --key "$key" --cert "$cert" "$work/stripped" "$tree/bin/wexllinux"
  else
    cp "$exe" "$tree/bin/wexllinux"
  fi
  chmod 0755 "$tree/bin/wexllinux"
  # Its modules go beside it, signed the same way: the installer checks
  # every file it will run.
  for module in wexl_command.so wexl_dialogs.so wexl_desktop.so; do
    [ -f "$build_dir/$module" ] || die "module $build_dir/$module not built"
    if [ $sign -eq 1 ] && [ "$module" != "$unsigned_module" ]; then
      objcopy --strip-debug "$build_dir/$module" "$work/stripped-$module"
      "$signer" --key "$key" --cert "$cert" "$work/stripped-$module" "$tree/bin/$module"
    else
      cp "$build_dir/$module" "$tree/bin/$module"
    fi
    chmod 0644 "$tree/bin/$module"
  done
fi
printf 'WEXL version=%s\n' "$version" > "$tree/bin/version.ini"
cp "$ship_cert" "$tree/cert/domain.crt"
cp "$here/package/wexllinux.json" "$tree/doc/wexllinux.json"
cp "$here/package/wexllinux-chromium.json" "$tree/doc/wexllinux-chromium.json"
chmod -R u=rwX,go=rX "$tree"

# The signed statement over the whole tree (paths relative to it).
if [ -n "$key" ]; then
  [ -x "$signer" ] || die "signing tool $signer not built"
  {
    printf 'wexllinux-statement 1\nversion %s\n' "$version"
    (cd "$tree" && find . -type f | LC_ALL=C sort) | while read -r f; do
      f=${f#./}
      printf 'file %s %s %s\n' "$(stat -c %s "$tree/$f")" \
        "$(sha256sum < "$tree/$f" | cut -d' ' -f1)" "$f"
    done
  } > "$work/statement.body"
  "$signer" --key "$key" --cert "$cert" --statement "$work/statement.body" \
    "$tree/wexllinux.statement"
  chmod 0644 "$tree/wexllinux.statement"
fi

build_deb() {
  local stage="$work/deb"
  mkdir -p "$stage/opt" "$stage/DEBIAN"
  cp -a "$tree" "$stage/opt/wexllinux"
  cat > "$stage/DEBIAN/control" <<CONTROL
Package: quorvelapplauncher
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Quorvel <support@quorvel.com>
Description: Quorvel application launcher
CONTROL
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$stage" "$out/QuorvelAppLauncher.deb" >/dev/null
  rm -f "$out/QuorvelAppLauncher.deb.zip"
  (cd "$out" && zip -qX QuorvelAppLauncher.deb.zip QuorvelAppLauncher.deb)
}

# The browsers' system-wide manifest folders: Firefox, then the Chromium
# family (Chromium, Google Chrome, Microsoft Edge).
firefox_system_dir=usr/lib/mozilla/native-messaging-hosts
chromium_system_dirs=(etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts
  etc/opt/edge/native-messaging-hosts)

build_system_deb() {
  local stage="$work/system-deb" d
  mkdir -p "$stage/opt" "$stage/DEBIAN" "$stage/$firefox_system_dir"
  cp -a "$tree" "$stage/opt/wexllinux"
  sed 's@USR_PATH@/opt@g' "$tree/doc/wexllinux.json" > "$stage/$firefox_system_dir/wexllinux.json"
  for d in "${chromium_system_dirs[@]}"; do
    mkdir -p "$stage/$d"
    sed 's@USR_PATH@/opt@g' "$tree/doc/wexllinux-chromium.json" > "$stage/$d/wexllinux.json"
  done
  chmod -R u=rwX,go=rX "$stage/usr" "$stage/etc"
  cat > "$stage/DEBIAN/control" <<CONTROL
Package: quorvelapplauncher
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Quorvel <support@quorvel.com>
Description: Quorvel application launcher, installed for every user
CONTROL
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$stage" "$out/QuorvelAppLauncher-system.deb" \
    >/dev/null
}

build_rpm() {
  local top="$work/rpm"
  mkdir -p "$top/SPECS" "$top/RPMS" "$top/BUILD" "$top/BUILDROOT"
  cat > "$top/SPECS/wexllinux.spec" <<SPEC
Name: QuorvelAppLauncher
Version: $version
Release: 1
Summary: Quorvel application launcher
License: Proprietary
AutoReqProv: no
%define debug_package %{nil}
%define __os_install_post %{nil}
%define __strip /bin/true
%define _build_id_links none
%description
Quorvel application launcher.
%install
mkdir -p %{buildroot}/wexllinux
cp -a $tree/. %{buildroot}/wexllinux/
%files
/wexllinux
SPEC
  rpmbuild -bb --nodeps --quiet \
    --define "_topdir $top" --define "_rpmdir $top/RPMS" \
    --define "_binary_payload w1.gzdio" \
    "$top/SPECS/wexllinux.spec" >/dev/null
  local built
  built=$(find "$top/RPMS" -name '*.rpm' | head -n 1)
  [ -n "$built" ] || die "rpmbuild made no package"
  cp "$built" "$out/QuorvelAppLauncher.rpm"
  rm -f "$out/QuorvelAppLauncher.rpm.zip"
  (cd "$out" && zip -qX QuorvelAppLauncher.rpm.zip QuorvelAppLauncher.rpm)
}

IFS=, read -r -a wanted <<< "$formats"
for f in "${wanted[@]}"; do
  case "$f" in
    deb) build_deb ;;
    rpm) build_rpm ;;
    system) build_system_deb ;;
    *) die "unknown format $f" ;;
  esac
done

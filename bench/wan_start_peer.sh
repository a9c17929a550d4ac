#!/bin/sh
# The peer of the WAN start benchmark: what a shell script does to run an
# applet from a gateway by hand. Fetches the launch page (following its
# redirect), then the Java launcher archive and the three applet archives
# with one curl --parallel (certificate checked against the gateway's own),
# checks the launcher archive's SHA-256 with openssl dgst, and runs the
# applet class with java -cp.
#   wan_start_peer.sh <dir> <base URL> <CA file> <java> <page path>
#                     <applet URL prefix> <class> <launcher SHA-256>
set -eu
dir=$1 base=$2 ca=$3 java=$4 page=$5 applets=$6 class=$7 sha=$8
cd "$dir"
curl -sSfL --cacert "$ca" -o page.html "$base$page"
curl -sSf --parallel --cacert "$ca" \
  -o QuorvelJavaLauncher.jar "$base/zarn-cached/wexl/QuorvelJavaLauncher.jar" \
  -o one.jar "$base$applets/one.jar" \
  -o two.jar "$base$applets/two.jar" \
  -o three.jar "$base$applets/three.jar"
openssl dgst -sha256 QuorvelJavaLauncher.jar | grep -q "= $sha\$"
exec "$java" -cp QuorvelJavaLauncher.jar:one.jar:two.jar:three.jar "$class"

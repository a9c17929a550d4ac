#!/bin/sh
# The peer of the Java start benchmark: what a shell script does to run an
# applet from a gateway by hand. Fetches the Java launcher archive and the
# three applet archives with curl (certificate checked against the gateway's
# own), then runs the applet class with java -cp.
#   java_start_peer.sh <dir> <base URL> <CA file> <java> <applet URL prefix> <class>
set -eu
dir=$1 base=$2 ca=$3 java=$4 applets=$5 class=$6
cd "$dir"
curl -sSf --cacert "$ca" \
  -o QuorvelJavaLauncher.jar "$base/zarn-cached/wexl/QuorvelJavaLauncher.jar" \
  -o one.jar "$base$applets/one.jar" \
  -o two.jar "$base$applets/two.jar" \
  -o three.jar "$base$applets/three.jar"
exec "$java" -cp QuorvelJavaLauncher.jar:one.jar:two.jar:three.jar "$class"

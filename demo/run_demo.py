#!/usr/bin/env python3
"""Demonstration gateway and browser-extension stand-in for the launcher.

Starts nginx on a free loopback port as a small gateway (its own certificate,
a launch page, the Java launcher archive), then starts the launcher the way a
browser starts a native-messaging host: a hello, then one command per
process, each as a 4-byte length and a JSON body on standard input. The
launcher's home (its log) is a private directory served through nss_wrapper,
so the real user's files are never touched.

Then the self-upgrade: a launcher installed in that home as the install step
lays it out (version 9.1.4) meets a gateway that carries 9.1.5 as a signed
package made by scripts/package.sh; it sends the upgrade notices, installs
the package, and the next launcher process resumes the saved Start.
"""
import base64, glob, hashlib, json, os, shutil, signal, socket, struct, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(ROOT, "build", "wexllinux")
# Where Debian's libnss-wrapper puts the library, as the tests look for it
# (tests/common/home.cpp), then any other multiarch directory.
NSS_WRAPPER_PLACES = ["/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                      "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                      "/usr/lib/libnss_wrapper.so"]


def nss_wrapper():
    for path in NSS_WRAPPER_PLACES + sorted(glob.glob("/usr/lib/*/libnss_wrapper.so")):
        if os.access(path, os.R_OK):
            return path
    sys.exit("libnss_wrapper.so not found (Debian package libnss-wrapper); "
             "the demonstration serves its private home through it")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def frame(text):
    body = json.dumps({"message": text}).encode()
    return struct.pack("=I", len(body)) + body


def read_frames(data):
    out = []
    while len(data) >= 4:
        (n,) = struct.unpack("=I", data[:4])
        out.append(json.loads(data[4:4 + n])["message"])
        data = data[4 + n:]
    return out


def command(pairs):
    text = " ".join('-%s "%s"' % kv for kv in pairs)
    return base64.b64encode(text.encode()).decode()


def upgrade(work, gw, home, env, base, run):
    """Installs 9.1.4 in the demonstration home, serves a signed 9.1.5 package
    and lets a Start upgrade the launcher, then resumes it."""
    sign = os.path.join(work, "signer")
    os.makedirs(sign)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Quorvel Launcher Signing", "-keyout", os.path.join(sign, "key.pem"),
                    "-out", os.path.join(sign, "cert.pem")], check=True, capture_output=True)
    pkg = os.path.join(work, "packages")
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "package.sh"), "--key", os.path.join(sign, "key.pem"),
                    "--cert", os.path.join(sign, "cert.pem"), "--out", pkg, "--version", "9.1.5",
                    "--formats", "deb"], check=True)
    shutil.copy(os.path.join(pkg, "QuorvelAppLauncher.deb.zip"),
                os.path.join(gw, "www", "zarn-cached", "wexl", "QuorvelAppLauncher.deb.zip"))
    bindir = os.path.join(home, "wexllinux", "bin")
    os.makedirs(os.path.join(bindir, "cert"))
    shutil.copy(LAUNCHER, os.path.join(bindir, "wexllinux"))
    for module in ("wexl_command.so", "wexl_dialogs.so", "wexl_desktop.so"):  # installed beside it
        shutil.copy(os.path.join(ROOT, "build", module), bindir)
    open(os.path.join(bindir, "version.ini"), "w").write("WEXL version=9.1.4\n")
    shutil.copy(os.path.join(sign, "cert.pem"), os.path.join(bindir, "cert", "domain.crt"))
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    installed = dict(env, TMPDIR=tmp)
    print("\n== self-upgrade: launcher 9.1.4 installed in %s, the gateway carries a signed 9.1.5 package" % bindir)
    newer = [kv if kv[0] != "ServerVersion" else ("ServerVersion", "9.1.5") for kv in base]
    run("Start from a gateway with a newer launcher (the installed launcher)", command(newer),
        exe=os.path.join(bindir, "wexllinux"), cwd=bindir, env=installed)
    print("   installed version now:", open(os.path.join(bindir, "version.ini")).read().strip())
    manifest = os.path.join(home, ".mozilla", "native-messaging-hosts", "wexllinux.json")
    if os.path.exists(manifest):
        print("   Firefox host manifest written:", json.load(open(manifest)).get("path"))
    run("WEXLConnectAfterUpgrade (the new launcher resumes the saved Start)", "WEXLConnectAfterUpgrade",
        exe=os.path.join(bindir, "wexllinux"), cwd=bindir, env=installed)


def main():
    work = tempfile.mkdtemp(prefix="wexl-demo-")
    gw, home, nss = (os.path.join(work, d) for d in ("gateway", "home", "nss"))
    for d in (gw, home, nss, os.path.join(gw, "www", "zarn-cached", "wexl"), os.path.join(gw, "www", "jgpm")):
        os.makedirs(d, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(gw, "key.pem"),
                    "-out", os.path.join(gw, "cert.pem")], check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", os.path.join(gw, "cert.pem"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    cert_md5 = hashlib.md5(der).hexdigest()

    # The Java launcher archive and the demonstration applet, built by CMake.
    java_dir = os.path.join(ROOT, "build", "java")
    jar = open(os.path.join(java_dir, "QuorvelJavaLauncher.jar"), "rb").read()
    open(os.path.join(gw, "www", "zarn-cached", "wexl", "QuorvelJavaLauncher.jar"), "wb").write(jar)
    page = ('<html><body><applet code="com.quorvel.demo.Main.class" archive="demo.jar" '
            'codebase="/apps/demo/,+CSCOE+/">\n<param name="QuorvelJavaLauncher" value="%s">\n'
            '<param name="greeting" value="hello">\n</applet></body></html>\n'
            % hashlib.sha256(jar).hexdigest())
    open(os.path.join(gw, "www", "jgpm", "wexlparams.cgi"), "w").write(page)
    os.makedirs(os.path.join(gw, "www", "applets"), exist_ok=True)
    shutil.copy(os.path.join(java_dir, "demo-applet.jar"), os.path.join(gw, "www", "applets", "demo.jar"))

    port = free_port()
    conf = os.path.join(gw, "nginx.conf")
    open(conf, "w").write("""
worker_processes 1; daemon off; master_process off;
pid {g}/nginx.pid; error_log {g}/error.log;
events {{}}
http {{
  access_log {g}/access.log;
  client_body_temp_path {g}; proxy_temp_path {g}; fastcgi_temp_path {g};
  uwsgi_temp_path {g}; scgi_temp_path {g};
  server {{
    listen 127.0.0.1:{p} ssl;
    ssl_certificate {g}/cert.pem; ssl_certificate_key {g}/key.pem;
    root {g}/www;
    location = /jgpm/wexlparams.cgi {{
      add_header Set-Cookie "QXID=demo-qxid; path=/";
      add_header Set-Cookie "QXDID=demo-qxdid; path=/";
      default_type text/html;
    }}
    # The code base URL carries the session values: /apps/demo/,QXID=..+/<file>
    location ~ ^/apps/demo/[^/]*/(.+)$ {{
      alias {g}/www/applets/$1;
    }}
  }}
}}
""".format(g=gw, p=port))
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", gw], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        print("Demonstration gateway: https://127.0.0.1:%d (certificate MD5 %s)" % (port, cert_md5))

        open(os.path.join(nss, "passwd"), "w").write(
            "demo:x:%d:%d:Demo user:%s:/bin/sh\n" % (os.getuid(), os.getgid(), home))
        open(os.path.join(nss, "group"), "w").write("demo:x:%d:\n" % os.getgid())
        open(os.path.join(home, "version.ini"), "w").write("WEXL version=9.1.4\n")
        env = dict(os.environ, LD_PRELOAD=nss_wrapper(), NSS_WRAPPER_PASSWD=os.path.join(nss, "passwd"),
                   NSS_WRAPPER_GROUP=os.path.join(nss, "group"), HOME=home)
        # With a display (a desktop session) the applet shows a small window.
        if not os.environ.get("DISPLAY"):
            print("No display: the applet prints its line only")

        def run(title, message, exe=LAUNCHER, cwd=home, env=env):
            p = subprocess.run([exe], input=frame(message), env=env, cwd=cwd,
                               capture_output=True, timeout=120)
            print("\n== %s: exit status %d" % (title, p.returncode))
            for answer in read_frames(p.stdout):
                print("   answer frame:", answer)
            for line in p.stderr.decode(errors="replace").splitlines():
                if "Demo applet" in line:
                    print("   applet (standard error):", line)
            return p.returncode

        run("hello", "WEBPAGE_HELLO_WEXL")
        base = [("AppId", "JGPM"), ("AppAction", "Start"),
                ("LaunchParamsURL", "/jgpm/wexlparams.cgi?app=JGPM"),
                ("ServerTokens", "DSID=demo-session-cookie"), ("Host", "127.0.0.1:%d" % port),
                ("SrvCertMd5", cert_md5), ("UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"),
                ("Locale", "en-US"), ("ServerVersion", "9.1.4"), ("TimeStamp", "1700000000000")]
        run("Start JGPM (Java-hosted application)", command(base))
        jar_path = os.path.join(home, "QuorvelJavaLauncher.jar")
        print("   Java launcher archive on disk:", os.path.exists(jar_path),
              "(SHA-256 checked against the launch page)")
        print("   applet on disk:", os.path.exists(os.path.join(home, "applets", "apps", "demo", "demo.jar")))
        stop = [kv if kv[0] != "AppAction" else ("AppAction", "Stop") for kv in base]
        run("Stop", command(stop))
        wrong = [kv if kv[0] != "SrvCertMd5" else ("SrvCertMd5", "0" * 32) for kv in base]
        run("Start against a gateway with another certificate", command(wrong))

        if os.path.exists("/etc/debian_version"):
            upgrade(work, gw, home, env, base, run)
        else:
            print("\n== self-upgrade left out: the demonstration packages for Debian only")

        print("\n== gateway requests")
        print(open(os.path.join(gw, "access.log")).read().rstrip())
        print("\n== launcher log (%s/wexl.log), main lines" % home)
        keys = ("WEXL Starting", "Hello", "MD5", "Upgrade", "upgrade", "signature", "Signed statement", "Installing", "Recording version", "queryJavaAppLaunchParams", "HttpDownload success",
                "VerifyFileSHA256CheckSum: Computed", "DownloadApplets", "ConstructAppletsPaths", "not built yet",
                "jvm path", "CreateJavaVM", "invokeQuorvelApplet", "Quorvel Java Launcher", "DestroyJavaVM", "Failed", "Unable", "Cert-hash")
        for line in open(os.path.join(home, "wexl.log")):
            if any(k in line for k in keys):
                print("  ", line.rstrip())
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        if os.environ.get("WEXL_DEMO_KEEP"):
            print("\nKept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

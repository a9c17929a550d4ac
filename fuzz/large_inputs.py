#!/usr/bin/env python3
"""Writes large generated inputs for the page scanner, the head parser and
the signed statement parser into the directory given, for the fuzz runs: a fuzzer that keeps inputs
small never sees a parser that slows down with size.

  large_inputs.py <target> <dir> <bytes> [<param page bytes>]

<bytes> sizes the inputs of every shape; <param page bytes> (default: the
same) sizes the shapes of many PARAM tags and long runs of backslashes in
Parameter1, the ones that once made the page code quadratic."""
import os
import sys


def shapes(target, n, params):
    if target == "applet_page":
        yield "params", "<applet code=X>" + "<param name=a value=b>" * (params // 22)
        yield "params_quoted", '<applet code="X.class">' + '<PARAM NAME="p" VALUE="v">' * (params // 26)
        yield "applet_runs", "<applet " * (n // 8)
        yield "equals_run", "<applet code" + "=" * n
        yield "open_quote", '<applet code="' + "a" * n
        yield "backslashes", '<applet code=X><param name="Parameter1" value="startapp=' + "\\" * params + '">'
    elif target == "app_params":
        yield "params", '<PARAM NAME="a" value="b">' * (params // 26)
        yield "parameter1", '<param name="Parameter1" VALUE="startapp=' + "\\\\" * (params // 2) + ';startdir=x">'
    elif target == "statement":
        line = "file 3 " + "a" * 64 + " bin/f%d\n"
        yield "many_files", "wexllinux-statement 1\nversion 9.1.4\n" + "".join(line % i for i in range(n // 80)) + "signature 00\n"
        yield "long_version", "wexllinux-statement 1\nversion " + "9." * (n // 2) + "9\n"
        yield "long_signature", "wexllinux-statement 1\nversion 9\n" + line % 0 + "signature " + "0" * n + "\n"
    elif target == "http_head":
        yield "many_headers", "HTTP/1.1 200 OK\r\n" + "X-A: b\r\n" * (n // 8) + "\r\n"
        yield "long_header", "HTTP/1.1 200 OK\r\nX-Long: " + "a" * n + "\r\n\r\n"
        yield "carriage_returns", "HTTP/1.1 200 " + "\r" * n
        yield "cookies", "HTTP/1.1 302 Found\r\n" + "Set-Cookie: DSID=x; path=/\r\n" * (n // 28) + "\r\n"


def main():
    target, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    params = int(sys.argv[4]) if len(sys.argv) > 4 else n
    os.makedirs(out, exist_ok=True)
    for name, text in shapes(target, n, params):
        with open(os.path.join(out, "large_" + name), "w", encoding="latin-1") as f:
            f.write(text)


main()

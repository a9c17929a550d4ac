#!/usr/bin/env python3
# Native-messaging host of the browser tests' extension: appends each
# result it receives (one JSON text per line) to the file named by
# WEXL_REPORT_FILE and answers {"message": "ok"}, so the test reads what the
# extension saw without depending on a browser's console format.
import json
import os
import struct
import sys

def main():
    out = os.environ["WEXL_REPORT_FILE"]
    while True:
        head = sys.stdin.buffer.read(4)
        if len(head) < 4:
            return
        (length,) = struct.unpack("=I", head)
        if length > 1 << 20:
            return
        body = sys.stdin.buffer.read(length)
        if len(body) < length:
            return
        value = json.loads(body)
        with open(out, "a", encoding="utf-8") as f:
            f.write(json.dumps(value.get("message") if isinstance(value, dict) else value) + "\n")
        answer = json.dumps({"message": "ok"}).encode()
        sys.stdout.buffer.write(struct.pack("=I", len(answer)) + answer)
        sys.stdout.buffer.flush()

main()

#!/usr/bin/env python3
# Loads a NERIX_TRACE_FILE as a strict JSON reader must: the array is left
# open, so the last comma goes and the closing bracket is added. Prints one
# line per event, fields separated by spaces, text fields hex-encoded (UTF-8)
# and "-" where a field is absent:
#   ph pid tid ts name args.status args.name
import json
import sys


def hexed(value):
    return value.encode("utf-8").hex() if value else "-"


def main(path):
    with open(path, encoding="utf-8") as trace:
        text = trace.read().rstrip()
    if text.endswith(","):
        text = text[:-1]
    for event in json.loads(text + "]"):
        args = event.get("args", {})
        print(event["ph"], event["pid"], event["tid"], event.get("ts", "-"),
              hexed(event.get("name")), args.get("status", "-"), hexed(args.get("name")))


if __name__ == "__main__":
    main(sys.argv[1])

"""Independent reader for the JSON tests: python's json module and, for JSON5,
the json5 package. One request per input line: "<mode> <hex bytes>"; one
answer per line: "ok <canonical JSON of the value>" or "error"."""
import json
import sys

try:
    import json5
except ImportError:  # the JSON5 cases are skipped without it
    json5 = None


def main():
    for line in sys.stdin:
        mode, _, hexdoc = line.strip().partition(" ")
        if mode == "has_json5":
            print("ok true" if json5 is not None else "error")
            continue
        data = bytes.fromhex(hexdoc)
        try:
            if mode == "json5":
                value = json5.loads(data.decode("utf-8"))
            else:
                value = json.loads(data.decode("utf-8"))
            print("ok " + json.dumps(value, allow_nan=True, sort_keys=True))
        except Exception:
            print("error")
        sys.stdout.flush()


main()

"""Independent reader of the control protocol schema for the C++ tests.

Reads a JSON array of cases on stdin and writes a JSON array of results on
stdout, using the Python modules that protoc generated from the same .proto
files (their directory is the first argument).

  {"kind": "wire", "type": "pelmora_proto.Request", "hex": "0801..."}
      -> {"ok": true, "hex": <bytes written back>, "json": <message as JSON>}
  {"kind": "json", "type": "...", "text": "...", "ignore_unknown": bool}
      -> {"ok": true, "json": <message printed as JSON>, "hex": <wire form>}
         or {"ok": false}
"""
import json
import os
import sys

sys.path.insert(0, sys.argv[1])
# Independent of the C++ library under test: the pure-Python reader.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

from google.protobuf import json_format  # noqa: E402
from google.protobuf import message as message_module  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402

import vesk_pelmora_pb2  # noqa: E402,F401
import vesk_pelmora_recording_profiles_pb2  # noqa: E402,F401
import vesk_pelmora_error_codes_v2_pb2  # noqa: E402,F401


def new_message(name):
    return symbol_database.Default().GetSymbol(name)()


def run(case):
    message = new_message(case["type"])
    if case["kind"] == "wire":
        try:
            message.MergeFromString(bytes.fromhex(case["hex"]))
        except message_module.DecodeError:
            return {"ok": False}
    else:
        try:
            json_format.Parse(case["text"], message,
                              ignore_unknown_fields=case["ignore_unknown"])
        except json_format.ParseError:
            return {"ok": False}
    try:
        as_json = json.loads(json_format.MessageToJson(message))
    except (TypeError, ValueError):
        as_json = None  # text that is not UTF-8 has no JSON form
    return {
        "ok": True,
        "hex": message.SerializePartialToString(deterministic=True).hex(),
        "json": as_json,
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([run(case) for case in cases], sys.stdout)


if __name__ == "__main__":
    main()

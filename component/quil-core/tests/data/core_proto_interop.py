"""Independent reader and writer of the core object messages (python3-protobuf).

  core_proto_interop.py <gen_dir> read <Message> <hex>   -> JSON of the message's fields
  core_proto_interop.py <gen_dir> write <Message> <json> -> hex of the message
Bytes fields travel as hex in the JSON.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import core_objects_pb2 as pb  # noqa: E402
from google.protobuf import json_format  # noqa: E402


def main():
    mode, name, arg = sys.argv[2], sys.argv[3], sys.argv[4]
    cls = getattr(pb, name)
    if mode == "read":
        m = cls()
        m.ParseFromString(bytes.fromhex(arg))
        d = json_format.MessageToDict(m, preserving_proto_field_name=True)
        print(json.dumps(to_hex(m, d), sort_keys=True))
    else:
        m = json_format.ParseDict(from_hex(cls.DESCRIPTOR, json.loads(arg)), cls())
        print(m.SerializeToString().hex())


def to_hex(m, d):
    # json_format writes bytes as base64; the tests speak hex.
    for f in m.DESCRIPTOR.fields:
        if f.name not in d:
            continue
        v = getattr(m, f.name)
        if f.type == f.TYPE_BYTES:
            d[f.name] = v.hex()
        elif f.type == f.TYPE_MESSAGE and f.label == f.LABEL_REPEATED:
            d[f.name] = [to_hex(x, dx) for x, dx in zip(v, d[f.name])]
    return d


def from_hex(desc, d):
    import base64
    for f in desc.fields:
        if f.name not in d:
            continue
        if f.type == f.TYPE_BYTES:
            d[f.name] = base64.b64encode(bytes.fromhex(d[f.name])).decode()
        elif f.type == f.TYPE_MESSAGE and f.label == f.LABEL_REPEATED:
            d[f.name] = [from_hex(f.message_type, x) for x in d[f.name]]
    return d


if __name__ == "__main__":
    main()

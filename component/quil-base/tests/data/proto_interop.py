#!/usr/bin/env python3
"""Reads and writes the standard object body messages with python3-protobuf.

  check <gen_dir> <case_dir>
      Parses every <case>.<Message>.bin of case_dir as that message and prints one
      line per case, sorted by name: "<case> <fields> <same|diff>". <fields> lists the
      fields the message holds, ascending by number (bytes as x<hex>, text as a JSON
      string, numbers and enum values in decimal, nested messages in braces);
      <same|diff> tells whether python's own serialization of the parsed message
      equals the input bytes.
  build <gen_dir> <cases.json> <out_dir>
      Builds each message the cases file lists ({"case", "message", "fields"}; bytes as hex,
      repeated fields as lists, nested messages as objects) and writes <case>.bin.
"""
import json
import os
import sys


def render_value(fd, v):
    if fd.type == fd.TYPE_MESSAGE:
        return render(v)
    if fd.type == fd.TYPE_BYTES:
        return "x" + v.hex()
    if fd.type == fd.TYPE_STRING:
        return json.dumps(v)
    return str(v)


def render(msg):
    parts = []
    for fd, value in msg.ListFields():
        if fd.label == fd.LABEL_REPEATED:
            parts.append(fd.name + "=[" + ",".join(render_value(fd, v) for v in value) + "]")
        else:
            parts.append(fd.name + "=" + render_value(fd, value))
    return "{" + " ".join(parts) + "}"


def convert(fd, v):
    return bytes.fromhex(v) if fd.type == fd.TYPE_BYTES else v


def fill(msg, fields):
    for name, value in fields.items():
        fd = msg.DESCRIPTOR.fields_by_name[name]
        if fd.label == fd.LABEL_REPEATED:
            for v in value:
                if fd.type == fd.TYPE_MESSAGE:
                    fill(getattr(msg, name).add(), v)
                else:
                    getattr(msg, name).append(convert(fd, v))
        elif fd.type == fd.TYPE_MESSAGE:
            sub = getattr(msg, name)
            sub.SetInParent()
            fill(sub, value)
        else:
            setattr(msg, name, convert(fd, value))


def main():
    mode, gen_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, gen_dir)
    import standard_objects_pb2 as pb

    if mode == "check":
        case_dir = sys.argv[3]
        for name in sorted(os.listdir(case_dir)):
            if not name.endswith(".bin"):
                continue
            case, message, _ = name.split(".")
            data = open(os.path.join(case_dir, name), "rb").read()
            msg = getattr(pb, message)()
            msg.ParseFromString(data)
            same = msg.SerializeToString(deterministic=True) == data
            print(case, render(msg), "same" if same else "diff")
    elif mode == "build":
        cases = json.load(open(sys.argv[3]))
        out_dir = sys.argv[4]
        for item in cases:
            msg = getattr(pb, item["message"])()
            fill(msg, item["fields"])
            with open(os.path.join(out_dir, item["case"] + ".bin"), "wb") as f:
                f.write(msg.SerializeToString())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()

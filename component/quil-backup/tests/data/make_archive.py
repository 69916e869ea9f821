#!/usr/bin/env python3
"""Builds a backup archive folder (an `index` file and zip pack files) from a JSON layout.

Independent of the C++ code: base36/base58 texts, chunk ids (hashlib), the pack entry
meta message (protobuf wire format written by hand), the archive key (PBKDF2-HMAC-SHA512
from python `cryptography`) and AES-256-CBC/PKCS#7 entries all come from here.

usage: make_archive.py LAYOUT.json OUT_DIR   -> prints a JSON summary on stdout

layout:
{
  "id": "archive-1", "time": "2026-01-01", "strategy": "Uni",
  "device_id": "<hex of 32 id bytes>", "owner": "<hex>" | null,
  "password": "secret" | null,          # AES archive when given
  "data_folder": "packs" | null,
  "object_packs": [{"name": "o0.zip", "method": "deflate"|"stored"|"bzip2",
                    "entries": [{"id": "<hex>", "data": "<hex>", "meta": {...} | null}]}],
  "chunk_packs":  [{"name": "c0.zip", "entries": [{"data": "<hex>", "meta": {...} | null}]}],
  "key_data": [{"local_path": "etc/desc/device.desc", "data_type": "File", "data": "<hex>"}]
}
A meta is {"f1": int, "f2": int, "f3": int, "f5": int, "f6": str | absent}; field 4 is
the entry's 32 id bytes. Key data contents go into the first chunk pack.
"""
import hashlib
import json
import os
import struct
import sys
import zipfile

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

B36 = "0123456789abcdefghijklmnopqrstuvwxyz"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
RESERVED = ("con", "aux", "nul", "prn")


def base_n(b: bytes, alphabet: str) -> str:
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, len(alphabet))
        s = alphabet[r] + s
    zeros = len(b) - len(b.lstrip(b"\0"))
    return alphabet[0] * zeros + s


def b58(b: bytes) -> str:
    return base_n(b, B58)


def entry_name(id_bytes: bytes) -> str:
    t = base_n(id_bytes, B36)
    a = t[-3:]
    if a in RESERVED:
        a += "_"
    return a + "/" + t[:-3]


def chunk_id(data: bytes) -> bytes:
    return bytes([0x5C]) + len(data).to_bytes(4, "little") + hashlib.sha256(data).digest()[:27]


def varint(n: int) -> bytes:
    out = b""
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def meta_message(meta: dict, id_bytes: bytes) -> bytes:
    out = b""
    for field in (1, 2, 3):
        v = meta.get("f%d" % field, 0)
        if v:
            out += varint(field << 3) + varint(v)
    out += varint((4 << 3) | 2) + varint(len(id_bytes)) + id_bytes
    if meta.get("f5", 0):
        out += varint(5 << 3) + varint(meta["f5"])
    if "f6" in meta:
        s = meta["f6"].encode()
        out += varint((6 << 3) | 2) + varint(len(s)) + s
    return out


class Crypto:
    def __init__(self, password: str, device_id: bytes):
        kdf = PBKDF2HMAC(algorithm=hashes.SHA512(), length=64, salt=b58(device_id).encode(), iterations=4096)
        raw = kdf.derive(password.encode())
        self.key, self.iv = raw[:32], raw[32:48]

    def encrypt(self, data: bytes) -> bytes:
        p = padding.PKCS7(128).padder()
        padded = p.update(data) + p.finalize()
        e = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).encryptor()
        return e.update(padded) + e.finalize()


METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def write_pack(path, entries, crypto, method):
    data_len = 0
    with zipfile.ZipFile(path, "w") as z:
        for id_bytes, data, meta in entries:
            info = zipfile.ZipInfo(entry_name(id_bytes), date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[method]
            body = crypto.encrypt(data) if crypto else data
            if meta is not None:
                blob = meta_message(meta, id_bytes)
                if crypto:
                    blob = crypto.encrypt(blob)
                info.extra = struct.pack("<HH", 0x6D65, len(blob)) + blob
            z.writestr(info, body)
            data_len += len(data)
    raw = open(path, "rb").read()
    return {"name": None, "hash": hashlib.sha256(raw).hexdigest(), "file_len": len(raw), "data_len": data_len}


def main():
    layout = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    device_id = bytes.fromhex(layout["device_id"])
    password = layout.get("password")
    crypto = Crypto(password, device_id) if password else None
    folder = os.path.join(out, layout["data_folder"]) if layout.get("data_folder") else out
    os.makedirs(folder, exist_ok=True)

    summary = {"objects": [], "chunks": [], "key_data": []}
    chunk_packs = [dict(p, entries=list(p["entries"])) for p in layout.get("chunk_packs", [])]
    key_data = []
    for k in layout.get("key_data", []):
        data = bytes.fromhex(k["data"])
        if not chunk_packs:
            chunk_packs.append({"name": "key-data.zip", "entries": []})
        chunk_packs[0]["entries"].append({"data": k["data"], "meta": None})
        cid = chunk_id(data)
        key_data.append({"local_path": k["local_path"], "data_type": k["data_type"], "chunk_id": b58(cid)})
        summary["key_data"].append(b58(cid))

    counts = {"objects": [0, 0], "chunks": [0, 0]}

    def packs(kind, specs, id_of):
        files = []
        for p in specs:
            entries = []
            for e in p["entries"]:
                data = bytes.fromhex(e["data"])
                idb = id_of(e, data)
                entries.append((idb, data, e.get("meta")))
                summary[kind].append(b58(idb))
                counts[kind][0] += 1
                counts[kind][1] += len(data)
            info = write_pack(os.path.join(folder, p["name"]), entries, crypto, p.get("method", "deflate"))
            info["name"] = p["name"]
            files.append(info)
        return files

    object_files = packs("objects", layout.get("object_packs", []), lambda e, d: bytes.fromhex(e["id"]))
    chunk_files = packs("chunks", chunk_packs, lambda e, d: chunk_id(d))

    zero = {"objects": {"count": 0, "bytes": 0}, "chunks": {"count": 0, "bytes": 0}}
    data_counts = {k: {"count": v[0], "bytes": v[1]} for k, v in counts.items()}
    index = {
        "id": layout.get("id", "archive"),
        "time": layout.get("time", "2026-01-01 00:00:00"),
        "format": "Zip",
        "strategy": layout.get("strategy", "Uni"),
        "device_id": b58(device_id),
        "owner": b58(bytes.fromhex(layout["owner"])) if layout.get("owner") else None,
        "crypto": "AES" if crypto else "None",
        "en_device_id": b58(crypto.encrypt(device_id)) if crypto else None,
        "data_folder": layout.get("data_folder"),
        "object_files": object_files,
        "chunk_files": chunk_files,
        "meta": {"object": {"meta": {"data": data_counts, "missing": zero, "error": zero}}, "key_data": key_data},
    }
    with open(os.path.join(out, "index"), "w") as f:
        json.dump(index, f, indent=2)
    summary["index"] = index
    print(json.dumps(summary))


if __name__ == "__main__":
    main()

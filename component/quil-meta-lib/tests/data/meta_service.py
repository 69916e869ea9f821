# A small meta chain service on loopback for tests, on Python's own HTTP server.
#   meta_service.py <state-dir>
# Writes its port to <state-dir>/port and runs until its standard input closes.
#
# The calls of the meta service, each answered by the hex text of a result record
# (00 + value, or 01 + u16 error code):
#   GET  /nonce?id=<base58 id>  the account's nonce (i64)
#   POST /commit                a signed transaction object; stores the desc it carries
#                               and answers the transaction id it computes itself
#   POST /view                  hex of a view request: Name (1), Desc (2) or Raw (3)
# The object formats are parsed here from their byte layout, independently of the
# client's codec, so the ids and hashes it computes are a second opinion.
#
# Control calls (JSON bodies), for the tests:
#   POST /_admin/mode    {"call": "nonce"|"view"|"commit"|"*", "mode": ..., ...} a failure
#                        mode: error {code}, badhex, empty, slow {seconds}, huge {bytes},
#                        status {status} (normal body), html, notutf8, body {text},
#                        txid {hex} (commit answers this id), headonly (a head, then
#                        the connection ends); "normal" clears it
#   POST /_admin/nonce   {"value": n} the nonce every account starts at
#   POST /_admin/put     {"id": hex, "saved": hex, "raw": hex} seeds an object
#   POST /_admin/name    {"name": s, "link": "id"|"text", "value": hex|text, "state": n}
#                        or {"name": s} alone to forget it
#   GET  /_admin/state   {"requests": [...], "commits": [...], "objects": {base58: ...}}
import hashlib
import http.server
import json
import os
import struct
import sys
import threading
import time
import urllib.parse

state_dir = sys.argv[1]
lock = threading.Lock()
modes = {}
start_nonce = [0]
nonces = {}      # account id bytes -> last committed nonce
objects = {}     # id bytes -> {"saved": bytes, "raw": bytes}
names = {}       # name -> NameEntry bytes
requests = []
commits = []

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(b):
    n = int.from_bytes(b, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    pad = len(b) - len(b.lstrip(b"\0"))
    return "1" * pad + out


def b58decode(s):
    n = 0
    for c in s:
        n = n * 58 + B58.index(c)
    pad = len(s) - len(s.lstrip("1"))
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\0" * pad + body


def varsize(n):
    if n < 64:
        return bytes([n])
    if n <= 0x3FFF:
        return struct.pack(">H", 0x4000 | n)
    if n < 0x40000000:
        return struct.pack(">I", 0xC0000000 | n)
    return struct.pack(">Q", 0x8000000000000000 | n)


def read_varsize(b, off):
    top = b[off] >> 6
    width = {0: 1, 1: 2, 3: 4, 2: 8}[top]
    v = int.from_bytes(b[off:off + width], "big")
    v &= (1 << (8 * width - 2)) - 1
    return v, off + width


class Bad(Exception):
    pass


# Presence bits of the object context.
F_BODY, F_DESC_SIGNS, F_BODY_SIGNS, F_NONCE = 0x2, 0x4, 0x8, 0x10
F_DEC_ID, F_REF, F_PREV, F_CTS, F_CT, F_ET = 0x20, 0x40, 0x80, 0x100, 0x200, 0x400
F_OWNER, F_AREA, F_AUTHOR, F_KEY = 0x800, 0x1000, 0x2000, 0x4000
DESC_BITS = 0x7FE0
# Which kind-dependent desc fields a standard kind has: owner, area, author, key.
KINDS = {1: (1, 1, 0, 1), 2: (1, 1, 0, 1), 12: (0, 0, 0, 0)}
RSA_FIELD = {0: 162, 1: 294, 2: 422}


def parse_desc(b, off, obj_type, flags):
    """Walks one desc; returns (end offset, area tuple or None, content span)."""
    if obj_type not in KINDS:
        raise Bad("unsupported obj_type %d" % obj_type)
    has_owner, has_area, has_author, has_key = KINDS[obj_type]
    area = None
    if flags & F_DEC_ID: off += 32
    if flags & F_REF: raise Bad("ref objects not supported")
    if flags & F_PREV: off += 32
    if flags & F_CTS: off += 32
    if flags & F_CT: off += 8
    if flags & F_ET: off += 8
    if has_owner and flags & F_OWNER: off += 32
    if has_area and flags & F_AREA:
        a = b[off:off + 5]
        area = (a[0] | ((a[2] >> 7) & 1) << 8, a[1], (a[2] & 0x7F) << 8 | a[3], a[4])
        off += 5
    if has_author and flags & F_AUTHOR: off += 32
    if has_key:
        if b[off] != 1: raise Bad("only single keys")
        code = b[off + 1]
        off += 2 + (RSA_FIELD[code] if code in RSA_FIELD else 33 if code == 10 else -10**9)
    off += 2  # version, format
    (size,) = struct.unpack(">H", b[off:off + 2])
    off += 2
    if off + size > len(b): raise Bad("desc content beyond the input")
    return off + size, area, (off, off + size)


def object_id(obj_type, flags, desc_bytes, area):
    digest = hashlib.sha256(struct.pack(">HH", obj_type, flags & DESC_BITS) + desc_bytes).digest()
    head = bytearray(5)
    head[0] = 0x40 | (obj_type << 2)
    if area:
        country, carrier, city, inner = area
        head[0] |= (country >> 7) & 3
        head[1] = ((country << 1) | ((carrier >> 3) & 1)) & 0xFF
        head[2] = ((carrier << 5) | (city >> 8)) & 0xFF
        head[3] = city & 0xFF
        head[4] = inner
    return bytes(head) + digest[5:]


def parse_signs(b, off):
    count, off = read_varsize(b, off)
    out = []
    for _ in range(count):
        control = b[off]
        if control & 3 != 0: raise Bad("only RefIndex sources")
        ref = b[off + 1]
        (t,) = struct.unpack(">Q", b[off + 2:off + 10])
        kind = b[off + 10]
        n = {0: 128, 1: 256, 2: 384, 5: 64}[kind]
        sig = b[off + 11:off + 11 + n]
        off += 11 + n
        out.append({"source_kind": control & 3, "key_index": control >> 2, "ref_index": ref,
                    "sign_time": t, "type": kind, "sig": sig.hex()})
    return out, off


def parse_object(b):
    """A whole named object: its id, desc span, body span and signatures."""
    obj_type, flags = struct.unpack(">HH", b[:4])
    desc_end, area, content = parse_desc(b, 4, obj_type, flags)
    info = {"obj_type": obj_type, "flags": flags, "desc": (4, desc_end), "content": content,
            "id": object_id(obj_type, flags, b[4:desc_end], area), "desc_signs": [], "body_signs": []}
    off = desc_end
    if flags & F_BODY:
        start = off
        bflags = b[off]
        off += 1
        if bflags & 1: off += 32
        off += 8
        if bflags & 4:
            (n,) = struct.unpack(">H", b[off:off + 2])
            off += 2 + n
        off += 2
        n, off = read_varsize(b, off)
        info["body_content"] = (off, off + n)
        off += n
        if bflags & 2:
            (m,) = struct.unpack(">Q", b[off:off + 8])
            off += 8 + m
        info["body"] = (start, off)
    if flags & F_DESC_SIGNS: info["desc_signs"], off = parse_signs(b, off)
    if flags & F_BODY_SIGNS: info["body_signs"], off = parse_signs(b, off)
    if off > len(b): raise Bad("object beyond the input")
    return info


def protobuf_bytes_field(b, field):
    off = 0
    while off < len(b):
        key, off = read_pb_varint(b, off)
        if key & 7 == 2:
            n, off = read_pb_varint(b, off)
            if key >> 3 == field: return b[off:off + n]
            off += n
        elif key & 7 == 0:
            _, off = read_pb_varint(b, off)
        else:
            raise Bad("unexpected protobuf wire type")
    return b""


def read_pb_varint(b, off):
    v, shift = 0, 0
    while True:
        c = b[off]
        off += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80: return v, off


def handle_commit(body):
    tx = parse_object(body)
    if tx["obj_type"] != 12: raise Bad("not a transaction")
    c0, c1 = tx["content"]
    content = body[c0:c1]
    (nonce,) = struct.unpack(">q", content[:8])
    # The caller: a VarSize tag, then a standalone desc (own context, then the desc).
    tag, off = read_varsize(content, 8)
    ctype, cflags = struct.unpack(">HH", content[off:off + 4])
    cend, carea, _ = parse_desc(content, off + 4, ctype, cflags)
    caller = object_id(ctype, cflags, content[off + 4:cend], carea)
    # One CreateDesc body with ref_id absent ends the content: 49 bytes.
    tail = content[-49:]
    create = None
    if tail[:3] == b"\x30\x01\x04":
        create = {"coin_id": tail[3], "ref_id_flag": tail[4], "value": struct.unpack(">q", tail[5:13])[0],
                  "desc_hash": tail[13:45].hex(), "price": struct.unpack(">I", tail[45:49])[0]}
    data = b""
    if "body_content" in tx:
        b0, b1 = tx["body_content"]
        data = protobuf_bytes_field(body[b0:b1], 1)
    d0, d1 = tx["desc"]
    record = {"tx": body.hex(), "tx_id": b58encode(tx["id"]), "nonce": nonce, "caller": b58encode(caller),
              "caller_tag": tag,
              "create": create, "data": data.hex(), "data_sha256": hashlib.sha256(data).hexdigest(),
              "tx_desc_hash": hashlib.sha256(struct.pack(">HH", 12, tx["flags"] & DESC_BITS) + body[d0:d1]).hexdigest(),
              "desc_signs": tx["desc_signs"], "body_signs": tx["body_signs"]}
    if "body" in tx:
        s0, s1 = tx["body"]
        record["body_hash"] = hashlib.sha256(body[s0:s1]).hexdigest()
    # The caller's gas fields follow its desc: coin id u8, price u16, max fee u32.
    record["gas"] = list(struct.unpack(">BHI", content[cend:cend + 7]))
    record["condition_flag"] = content[cend + 7]
    if data:
        try:
            saved_obj = parse_object(data[1:])
            record["desc_id"] = b58encode(saved_obj["id"])
            objects[saved_obj["id"]] = {"saved": data, "raw": data[1:]}
        except (Bad, IndexError, KeyError, struct.error) as e:
            record["desc_error"] = str(e)
    nonces[caller] = nonce
    commits.append(record)
    return tx["id"]


def handle_view(text):
    req = bytes.fromhex(text)
    if req[0] != 0: return b"\x01" + struct.pack(">H", 3)
    method = req[1]
    if method == 1:
        (n,) = struct.unpack(">H", req[2:4])
        name = req[4:4 + n].decode("utf-8")
        entry = names.get(name)
        return b"\x00\x01" + (b"\x01" + entry if entry is not None else b"\x00")
    oid = req[2:34]
    obj = objects.get(oid)
    if obj is None: return b"\x01\x00\x01"
    if method == 2: return b"\x00\x02" + obj["saved"]
    if method == 3: return b"\x00\x03" + varsize(len(obj["raw"])) + obj["raw"]
    return b"\x01" + struct.pack(">H", 4)


def name_entry(item):
    if item["link"] == "id":
        link = b"\x00" + bytes.fromhex(item["value"])
    else:
        t = item["value"].encode("utf-8")
        link = b"\x01" + struct.pack(">H", len(t)) + t
    # sub-records: none; record: link + empty text; owner: absent; then the state.
    return b"\x00" + link + b"\x00\x00" + b"\x00" + varsize(item.get("state", 0))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, status=200, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def admin(self, path, body):
        with lock:
            if path == "/_admin/state":
                return json.dumps({"requests": requests, "commits": commits,
                                   "objects": {b58encode(k): v["saved"].hex() for k, v in objects.items()}})
            item = json.loads(body or b"{}")
            if path == "/_admin/mode":
                if item.get("mode", "normal") == "normal": modes.pop(item.get("call", "*"), None)
                else: modes[item.get("call", "*")] = item
            elif path == "/_admin/nonce":
                start_nonce[0] = item["value"]
                nonces.clear()
            elif path == "/_admin/put":
                objects[bytes.fromhex(item["id"])] = {"saved": bytes.fromhex(item["saved"]),
                                                      "raw": bytes.fromhex(item["raw"])}
            elif path == "/_admin/name":
                if "link" in item: names[item["name"]] = name_entry(item)
                else: names.pop(item["name"], None)
            return "{}"

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.body()
        if url.path.startswith("/_admin/"):
            return self.reply(self.admin(url.path, body).encode(), content_type="application/json")
        call = url.path.rsplit("/", 1)[-1]
        with lock:
            requests.append({"method": self.command, "path": url.path, "query": url.query,
                             "content_type": self.headers.get("Content-Type"), "body": body.hex()})
            mode = modes.get(call) or modes.get("*") or {"mode": "normal"}
        m = mode["mode"]
        status = mode.get("status", 200) if m == "status" else 200
        if m == "error": return self.reply((b"\x01" + struct.pack(">H", mode["code"])).hex().encode())
        if m == "badhex": return self.reply(b"zz")
        if m == "empty": return self.reply(b"")
        if m == "html": return self.reply(b"<html><body>502 Bad Gateway</body></html>", 502, "text/html")
        if m == "notutf8": return self.reply(b"\xff\xfe00", content_type="text/plain; charset=utf-8")
        if m == "body": return self.reply(mode["text"].encode(), status)
        if m == "slow":
            time.sleep(mode.get("seconds", 3))
        if m == "headonly":
            # The head promises a body; the connection ends before its first byte.
            self.send_response(200)
            self.send_header("Content-Length", "18")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return
        if m == "huge":
            n = mode["bytes"]
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"0" * 65536
            try:
                while n > 0:
                    self.wfile.write(chunk[:min(n, len(chunk))])
                    n -= len(chunk)
            except OSError:
                pass
            return
        try:
            with lock:
                if call == "nonce":
                    account = b58decode(urllib.parse.parse_qs(url.query)["id"][0])
                    value = nonces.get(account, start_nonce[0])
                    out = b"\x00" + struct.pack(">q", value)
                elif call == "commit":
                    tx_id = handle_commit(body)
                    if m == "txid": tx_id = bytes.fromhex(mode["hex"])
                    out = b"\x00" + tx_id
                elif call == "view":
                    out = handle_view(body.decode("ascii"))
                else:
                    out = b"\x01" + struct.pack(">H", 2)
        except (Bad, IndexError, KeyError, ValueError, struct.error) as e:
            sys.stderr.write("meta_service: %s: %r\n" % (call, e))
            out = b"\x01" + struct.pack(">H", 9)
        self.reply(out.hex().encode(), status)

    do_GET = do_POST = serve


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
port_file = os.path.join(state_dir, "port")
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()

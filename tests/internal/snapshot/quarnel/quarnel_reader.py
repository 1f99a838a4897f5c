#!/usr/bin/env python3
"""An independent reader of the volume repository format.

Reads a repository from a directory that holds one file per blob (the file
name is the blob ID), opens it with the password, checks every pack and
index blob it touches, and prints the tree of every snapshot as JSON lines:
{"snapshot": ID, "path": P, "type": "d"|"f"|"s", "mode": M, "size": N,
 "sha256": HEX (files), "target": T (links)}.

Written from the format's description alone, so that a test can check the
client's writer against a second reader. Needs the `cryptography` module and
the `zstd` program.
"""

import base64
import gzip
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


class FormatError(Exception):
    pass


def hkdf(secret, salt, info, length):
    if not secret:
        raise FormatError("empty key")
    prk = hmac.new(salt, secret, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def uvarint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


class Repository:
    def __init__(self, directory, password):
        self.dir = directory
        fmt = json.loads(self.blob("quarnel.repository"))
        if fmt["keyAlgo"] != "scrypt-65536-8-1":
            raise FormatError("unexpected key algorithm " + fmt["keyAlgo"])
        if fmt["encryption"] != "AES256_GCM":
            raise FormatError("unexpected encryption " + fmt["encryption"])
        unique = base64.b64decode(fmt["uniqueID"])
        if len(unique) != 32:
            raise FormatError("unique ID is not 32 bytes")
        fkey = hashlib.scrypt(password.encode(), salt=unique, n=65536, r=8, p=1, maxmem=256 << 20, dklen=32)
        pkey = hkdf(fkey, unique, b"AES", 32)
        aad = hkdf(fkey, unique, b"CHECKSUM", 32)
        sealed = base64.b64decode(fmt["encryptedBlockFormat"])
        params = json.loads(AESGCM(pkey).decrypt(sealed[:12], sealed[12:], aad))
        self.params = params["format"]
        p = self.params
        expect = {"hash": "BLAKE2B-256-128", "encryption": "AES256-GCM-HMAC-SHA256", "version": 3,
                  "maxPackSize": 20971520, "indexVersion": 2, "enablePasswordChange": True,
                  "splitter": "DYNAMIC-4M-BUZHASH"}
        for k, v in expect.items():
            if p.get(k) != v:
                raise FormatError("parameter %s is %r, want %r" % (k, p.get(k), v))
        if list(p.keys())[:4] != ["hash", "encryption", "secret", "masterKey"]:
            raise FormatError("parameters out of order: %r" % list(p.keys()))
        self.secret = base64.b64decode(p["secret"])
        self.master = base64.b64decode(p["masterKey"])
        if len(self.secret) != 32 or len(self.master) != 32 or self.secret == self.master:
            raise FormatError("secret and masterKey must be two 32-byte values")
        self.content_key = hkdf(self.master, b"encryption", b"", 32)
        blobcfg = self.blob("quarnel.blobcfg")
        if json.loads(AESGCM(pkey).decrypt(blobcfg[:12], blobcfg[12:], aad)) != {}:
            raise FormatError("blobcfg is not {}")
        self.packs_checked = set()
        self.index = self.read_index()

    # ---- blobs ----

    def blob(self, blob_id):
        with open(os.path.join(self.dir, blob_id), "rb") as f:
            return f.read()

    def blob_ids(self, prefix=""):
        return sorted(n for n in os.listdir(self.dir) if n.startswith(prefix))

    def hash(self, data):
        return hashlib.blake2b(data, digest_size=32, key=self.secret).digest()[:16]

    def open_sealed(self, stored, iv):
        key = hmac.new(self.content_key, iv, hashlib.sha256).digest()
        return AESGCM(key).decrypt(stored[:12], stored[12:], iv)

    def open_blob(self, blob_id):
        head = blob_id.split("-", 1)[0]
        if len(head) < 32:
            raise FormatError("blob id too short: " + blob_id)
        iv = bytes.fromhex(head[-32:])
        plain = self.open_sealed(self.blob(blob_id), iv)
        if self.hash(plain) != iv:
            raise FormatError("blob %s: its name is not the hash of its plaintext" % blob_id)
        return plain

    # ---- index ----

    def read_index(self):
        """The current index set as every reader must take it: the chain of
        range checkpoints from epoch 0, then per epoch its compacted set when
        it lies two or more below the write epoch, else its uncompacted
        blobs, which are listed only for the epochs next to the write epoch."""
        epochs = [int(n[2:]) for n in self.blob_ids("xe")]
        write_epoch = max(epochs) if epochs else 0
        ranges = {}
        for n in self.blob_ids("xr"):
            first, last = n[2:].split("_")[:2]
            ranges.setdefault(int(first), {}).setdefault(int(last), []).append(n)
        chosen, nxt = [], 0
        while nxt in ranges:
            last = max(ranges[nxt])
            chosen += ranges[nxt][last]
            nxt = last + 1
        by_epoch = {}
        for kind in ("xn", "xs"):
            for n in self.blob_ids(kind):
                epoch = int(n[2:].split("_", 1)[0])
                by_epoch.setdefault(epoch, {"xn": [], "xs": []})[kind].append(n)
        for epoch in range(nxt, write_epoch + 2):
            sets = by_epoch.get(epoch, {"xn": [], "xs": []})
            if epoch <= write_epoch - 2 and sets["xs"]:
                chosen += sets["xs"]
            elif epoch >= write_epoch - 1:
                chosen += sets["xn"]
        merged = {}
        for n in chosen:
            if n.startswith("xn"):
                shards = n.rsplit("-c", 1)[1]
                if not shards.isdigit():
                    raise FormatError("index blob %s has no shard count" % n)
            for key, entry in parse_index(self.open_blob(n)).items():
                old = merged.get(key)
                if old is None or better(entry, old):
                    merged[key] = entry
        return merged

    # ---- contents ----

    def content(self, content_id):
        prefix = b""
        if len(content_id) % 2 == 1:
            prefix = content_id[0].encode()
            content_id = content_id[1:]
        digest = bytes.fromhex(content_id)
        key = (prefix or b"\0") + digest
        entry = self.index.get(key)
        if entry is None or entry["deleted"]:
            raise FormatError("content %s is not in the index" % content_id)
        if entry["key_id"] != 0 or entry["version"] != 3:
            raise FormatError("unexpected format record %r" % entry)
        pack = entry["pack"]
        self.check_pack(pack)
        data = self.blob(pack)[entry["offset"]:entry["offset"] + entry["packed"]]
        payload = self.open_sealed(data, digest[-16:])
        header = entry["header"]
        if header:
            if struct.unpack(">I", payload[:4])[0] != header or header != 0x1101:
                raise FormatError("compression header %x" % header)
            payload = subprocess.run(["zstd", "-dcq"], input=payload[4:], capture_output=True, check=True).stdout
        if len(payload) != entry["original"]:
            raise FormatError("content %s: length %d, index says %d" % (content_id, len(payload), entry["original"]))
        if self.hash(payload) != digest:
            raise FormatError("content %s: hash mismatch" % content_id)
        return payload

    def check_pack(self, pack):
        """The pack's layout: 32 bytes nobody indexes, padding to 4096, the
        sealed local index, and the postamble with its CRC."""
        if pack in self.packs_checked:
            return
        data = self.blob(pack)
        if pack[0] not in "pq" or not pack[1:33].isalnum() or "-s" not in pack:
            raise FormatError("pack name " + pack)
        n = data[-1]
        if not (4 < n < len(data)):
            raise FormatError("pack %s: postamble length %d" % (pack, n))
        post = data[-1 - n:-1]
        body, crc = post[:-4], struct.unpack(">I", post[-4:])[0]
        if zlib.crc32(body) != crc:
            raise FormatError("pack %s: postamble CRC" % pack)
        version, pos = uvarint(body, 0)
        ivlen, pos = uvarint(body, pos)
        iv = body[pos:pos + ivlen]
        pos += ivlen
        offset, pos = uvarint(body, pos)
        length, pos = uvarint(body, pos)
        if version != 1 or pos != len(body):
            raise FormatError("pack %s: postamble" % pack)
        if offset % 4096 != 0:
            raise FormatError("pack %s: data before the local index is %d bytes" % (pack, offset))
        local = self.open_sealed(data[offset:offset + length], iv)
        if self.hash(local) != iv:
            raise FormatError("pack %s: local index IV" % pack)
        entries = parse_index(local)
        for key, e in entries.items():
            if e["pack"] != pack or e["offset"] < 32:
                raise FormatError("pack %s: local index entry %r" % (pack, e))
            # Contents the index now places elsewhere (rewritten or stored
            # again) or no longer holds may still lie here.
            known = self.index.get(key)
            if known is not None and known["pack"] == pack and known["offset"] != e["offset"]:
                raise FormatError("pack %s: local index disagrees with the index" % pack)
        self.packs_checked.add(pack)

    # ---- objects, directories and manifests ----

    def object(self, object_id):
        levels = 0
        while object_id.startswith("I"):
            levels += 1
            object_id = object_id[1:]
        if object_id.startswith("Z") or object_id.startswith("D"):
            object_id = object_id[1:]
        if object_id == "":
            return b""
        data = self.content(object_id)
        for _ in range(levels):
            listing = json.loads(data)
            if listing["stream"] != "quarnel:indirect":
                raise FormatError("invalid indirect object")
            parts, at = [], 0
            for e in listing["entries"]:
                if e.get("s", 0) != at:
                    raise FormatError("indirect entries are not contiguous")
                part = self.object(e["o"])
                if len(part) != e.get("l", 0):
                    raise FormatError("indirect entry length")
                parts.append(part)
                at += len(part)
            data = b"".join(parts)
        return data

    def manifests(self):
        merged = {}
        for key, e in self.index.items():
            if key[:1] != b"m" or e["deleted"]:
                continue
            batch = json.loads(gzip.decompress(self.content("m" + key[1:].hex())))
            for m in batch["entries"]:
                old = merged.get(m["id"])
                if old is None or instant(m["modified"]) > instant(old["modified"]):
                    merged[m["id"]] = m
        return {i: m for i, m in merged.items() if not m.get("deleted")}

    def walk(self, listing_id, path, out):
        listing = json.loads(self.object(listing_id))
        if listing["stream"] != "quarnel:directory":
            raise FormatError("invalid directory stream type")
        names = [(e["type"] != "d", e["name"].encode()) for e in listing["entries"]]
        if names != sorted(names):
            raise FormatError("directory %s is not ordered directories first, then by name" % path)
        for e in listing["entries"]:
            p = e["name"] if path == "" else path + "/" + e["name"]
            row = {"path": p, "type": e["type"], "mode": e.get("mode", "0")}
            if e["type"] == "d":
                out.append(row)
                self.walk(e["obj"], p, out)
            elif e["type"] == "f":
                data = self.object(e["obj"])
                if len(data) != e.get("size", 0):
                    raise FormatError("%s: %d bytes, listing says %d" % (p, len(data), e.get("size", 0)))
                row["size"] = len(data)
                row["sha256"] = hashlib.sha256(data).hexdigest()
                out.append(row)
            elif e["type"] == "s":
                # The link's target is stored as an object of its own.
                row["target"] = self.object(e["obj"]).decode()
                out.append(row)
            else:
                raise FormatError("entry type " + e["type"])


def instant(text):
    """An RFC 3339 time as (seconds, nanoseconds): the texts do not sort,
    since the fraction is trimmed ("...00Z" comes after "...00.5Z")."""
    import datetime
    base, _, frac = text.rstrip("Z").partition(".")
    if text[-1] != "Z":
        raise FormatError("time %r is not in UTC" % text)
    seconds = datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
    return (int(seconds), int((frac + "000000000")[:9]))


def better(a, b):
    if a["timestamp"] != b["timestamp"]:
        return a["timestamp"] > b["timestamp"]
    if a["deleted"] != b["deleted"]:
        return not a["deleted"]
    return a["pack"].encode() > b["pack"].encode()


def parse_index(data):
    version, k, e, n, p, f, base = struct.unpack(">BBHIIBI", data[:17])
    if version != 2 or k < 2 or not 16 <= e <= 19:
        raise FormatError("invalid header")
    pos = 17
    raw = []
    for _ in range(n):
        raw.append((data[pos:pos + k], data[pos + k:pos + k + e] + bytes(19 - e)))
        pos += k + e
    packs = []
    for _ in range(p):
        length, offset = struct.unpack(">BI", data[pos:pos + 5])
        packs.append(data[offset:offset + length].decode("ascii"))
        pos += 5
    formats = []
    for _ in range(f):
        header, fver, key_id = struct.unpack(">IBB", data[pos:pos + 6])
        formats.append((header, fver, key_id))
        pos += 6
    if [key for key, _ in raw] != sorted(key for key, _ in raw):
        raise FormatError("index entries are not sorted by key")
    # The smallest entry size that holds every entry.
    want_e = 16
    if f > 1:
        want_e = 17
    if p > 65536:
        want_e = 18
    entries = {}
    for key, v in raw:
        ts, off = struct.unpack(">II", v[0:8])
        orig = int.from_bytes(v[8:11], "big") | ((v[18] >> 4) << 24)
        packed = int.from_bytes(v[11:14], "big") | ((v[18] & 15) << 24)
        if max(orig, packed) > 16777215:
            want_e = 19
        pack_index = int.from_bytes(v[14:16], "big") | (v[17] << 16)
        header, fver, key_id = formats[v[16]]
        entries[key] = {"timestamp": base + ts, "offset": off & 0x7FFFFFFF, "deleted": bool(off >> 31),
                        "original": orig, "packed": packed, "pack": packs[pack_index], "header": header,
                        "version": fver, "key_id": key_id}
    if e != want_e:
        raise FormatError("entry size %d, want %d" % (e, want_e))
    return entries


def main():
    directory, password = sys.argv[1], sys.argv[2]
    repo = Repository(directory, password)
    for sid, m in sorted(repo.manifests().items()):
        labels = m["labels"]
        if labels.get("type") != "snapshot":
            continue
        snap = m["data"]
        if list(snap.keys())[:4] != ["id", "source", "description", "startTime"]:
            raise FormatError("snapshot manifest keys out of order: %r" % list(snap.keys()))
        if snap["startTime"] != snap["endTime"]:
            raise FormatError("startTime and endTime differ")
        if labels != {"type": "snapshot", "hostname": "kelvo", "username": "snapshot", "path": "/state"}:
            raise FormatError("labels %r" % labels)
        root = snap["rootEntry"]
        if root["name"] != "." or root["type"] != "d":
            raise FormatError("root entry %r" % root)
        rows = []
        repo.walk(root["obj"], "", rows)
        files = sum(1 for r in rows if r["type"] == "f")
        if root["summ"]["files"] != files:
            raise FormatError("summary counts %d files, the tree has %d" % (root["summ"]["files"], files))
        for r in rows:
            r["snapshot"] = sid
            print(json.dumps(r, sort_keys=True))


if __name__ == "__main__":
    try:
        main()
    except FormatError as e:
        print("format error: %s" % e, file=sys.stderr)
        sys.exit(1)

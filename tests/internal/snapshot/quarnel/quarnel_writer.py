#!/usr/bin/env python3
"""An independent writer of the volume repository format.

Writes a new repository holding one snapshot of a directory tree into a
directory of blobs (one file per blob, named by its blob ID) and prints the
snapshot's ID. Written from the format's description alone, so that a test
can check the client's reader against a second writer. Chunks are cut at a
fixed size (any chunking gives a readable repository); a long file becomes a
list of chunks.

Usage: quarnel_writer.py BLOB_DIR PASSWORD TREE_DIR
"""

import base64
import datetime
import gzip
import hashlib
import hmac
import json
import os
import stat
import struct
import subprocess
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from quarnel_reader import hkdf

CHUNK = 3 << 20
ZSTD_FASTEST = 0x1101


def uvarint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def rfc3339(ns):
    t = datetime.datetime.fromtimestamp(ns // 1_000_000_000, datetime.timezone.utc)
    frac = ns % 1_000_000_000
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if frac:
        text += ("." + "%09d" % frac).rstrip("0")
    return text + "Z"


def build_index(entries):
    """Index version 2 of entries: (key, pack, offset, packed, original, header)."""
    entries = sorted(entries, key=lambda e: e[0])
    packs, formats = [], []
    for e in entries:
        if e[1] not in packs:
            packs.append(e[1])
        if (e[5], 3, 0) not in formats:
            formats.append((e[5], 3, 0))
    k = len(entries[0][0])
    size = 17 if len(formats) > 1 else 16
    out = struct.pack(">BBHIIBI", 2, k, size, len(entries), len(packs), len(formats), 0)
    now = int(time.time())
    for key, pack, offset, packed, original, header in entries:
        value = struct.pack(">II", now, offset) + original.to_bytes(3, "big") + packed.to_bytes(3, "big")
        value += packs.index(pack).to_bytes(2, "big") + bytes([formats.index((header, 3, 0))])
        out += key + value[:size]
    extra_at = 17 + len(entries) * (k + size) + 5 * len(packs) + 6 * len(formats)
    extra = b""
    for p in packs:
        out += struct.pack(">BI", len(p), extra_at + len(extra))
        extra += p.encode()
    for header, version, key_id in formats:
        out += struct.pack(">IBB", header, version, key_id)
    return out + extra


class Writer:
    def __init__(self, directory, password):
        self.dir = directory
        self.unique = os.urandom(32)
        self.secret = os.urandom(32)
        self.master = os.urandom(32)
        self.content_key = hkdf(self.master, b"encryption", b"", 32)
        periods = int((time.time() - datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc).timestamp()) // (30 * 86400))
        self.session = "s" + os.urandom(8).hex() + "%x" % periods
        self.packs = {}  # prefix -> [blob id, data, entries]
        self.entries = []
        self.known = set()
        fkey = hashlib.scrypt(password.encode(), salt=self.unique, n=65536, r=8, p=1, maxmem=256 << 20, dklen=32)
        self.pkey = hkdf(fkey, self.unique, b"AES", 32)
        self.aad = hkdf(fkey, self.unique, b"CHECKSUM", 32)

    def put(self, blob_id, data):
        with open(os.path.join(self.dir, blob_id), "wb") as f:
            f.write(data)

    def seal_params(self, plain):
        nonce = os.urandom(12)
        return nonce + AESGCM(self.pkey).encrypt(nonce, plain, self.aad)

    def hash(self, data):
        return hashlib.blake2b(data, digest_size=32, key=self.secret).digest()[:16]

    def seal(self, payload, iv):
        key = hmac.new(self.content_key, iv, hashlib.sha256).digest()
        nonce = os.urandom(12)
        return nonce + AESGCM(key).encrypt(nonce, payload, iv)

    def create(self):
        params = {"format": {
            "hash": "BLAKE2B-256-128", "encryption": "AES256-GCM-HMAC-SHA256",
            "secret": base64.b64encode(self.secret).decode(), "masterKey": base64.b64encode(self.master).decode(),
            "version": 3, "maxPackSize": 20971520, "indexVersion": 2,
            "epochParameters": {"Enabled": True, "EpochRefreshFrequency": 1200000000000, "FullCheckpointFrequency": 7,
                                "CleanupSafetyMargin": 14400000000000, "MinEpochDuration": 86400000000000,
                                "EpochAdvanceOnCountThreshold": 20, "EpochAdvanceOnTotalSizeBytesThreshold": 10485760,
                                "DeleteParallelism": 4},
            "enablePasswordChange": True, "splitter": "DYNAMIC-4M-BUZHASH"}}
        self.put("quarnel.blobcfg", self.seal_params(b"{}"))
        fmt = {"tool": "quarnel-writer.py", "buildVersion": "v0-unofficial", "buildInfo": "",
               "uniqueID": base64.b64encode(self.unique).decode(), "keyAlgo": "scrypt-65536-8-1",
               "encryption": "AES256_GCM",
               "encryptedBlockFormat": base64.b64encode(self.seal_params(json.dumps(params, separators=(",", ":")).encode())).decode()}
        self.put("quarnel.repository", (json.dumps(fmt, indent=2) + "\n").encode())

    def content(self, data, prefix="", compress=True):
        digest = self.hash(data)
        cid = prefix + digest.hex()
        key = (prefix.encode() or b"\0") + digest
        if key in self.known:
            return cid
        self.known.add(key)
        payload, header = data, 0
        if compress:
            packed = subprocess.run(["zstd", "-1", "-cq"], input=data, capture_output=True, check=True).stdout
            if 4 + len(packed) < len(data):
                payload, header = struct.pack(">I", ZSTD_FASTEST) + packed, ZSTD_FASTEST
        stored = self.seal(payload, digest)
        kind = "q" if prefix else "p"
        if kind not in self.packs:
            self.packs[kind] = [kind + os.urandom(16).hex() + "-" + self.session, bytearray(os.urandom(32)), []]
        blob_id, buf, local = self.packs[kind]
        entry = (key, blob_id, len(buf), len(stored), len(data), header)
        buf += stored
        local.append(entry)
        self.entries.append(entry)
        return cid

    def obj(self, data, prefix="", compress=True):
        if not data:
            return ""
        if len(data) <= CHUNK:
            return self.content(data, prefix, compress)
        entries = []
        for at in range(0, len(data), CHUNK):
            part = data[at:at + CHUNK]
            entry = {"o": self.content(part, prefix, compress), "l": len(part)}
            if at:
                entry = {"s": at, **entry}
            entries.append(entry)
        listing = json.dumps({"stream": "quarnel:indirect", "entries": entries}).encode()
        return "I" + self.obj(listing, prefix or "x")

    def directory(self, path):
        entries, summary = [], {"size": 0, "files": 0, "symlinks": 0, "dirs": 0, "maxTime": rfc3339(0), "numFailed": 0}
        names = sorted(os.listdir(path), key=lambda n: (not stat.S_ISDIR(os.lstat(os.path.join(path, n)).st_mode), n.encode()))
        for name in names:
            full = os.path.join(path, name)
            st = os.lstat(full)
            e = {"name": name, "mode": "0%o" % (st.st_mode & 0o777), "mtime": rfc3339(st.st_mtime_ns)}
            if stat.S_ISDIR(st.st_mode):
                obj, summ = self.directory(full)
                e.update(type="d", obj=obj, summ=summ)
                summary["dirs"] += 1 + summ["dirs"]
                summary["files"] += summ["files"]
                summary["symlinks"] += summ["symlinks"]
                summary["size"] += summ["size"]
            elif stat.S_ISLNK(st.st_mode):
                e.update(type="s", obj=self.obj(os.readlink(full).encode(), compress=False))
                summary["symlinks"] += 1
            else:
                with open(full, "rb") as f:
                    data = f.read()
                e.update(type="f", size=len(data), obj=self.obj(data))
                summary["files"] += 1
                summary["size"] += len(data)
            if e.get("size") == 0:
                del e["size"]
            entries.append(e)
        listing = json.dumps({"stream": "quarnel:directory", "entries": entries, "summary": summary}).encode()
        return self.obj(listing, "k"), summary

    def snapshot(self, tree):
        root_obj, summ = self.directory(tree)
        now = rfc3339(time.time_ns())
        snap = {"id": "", "source": {"host": "kelvo", "userName": "snapshot", "path": "/state"}, "description": "",
                "startTime": now, "endTime": now,
                "stats": {"totalSize": summ["size"], "excludedTotalSize": 0, "fileCount": summ["files"],
                          "cachedFiles": 0, "nonCachedFiles": summ["files"], "dirCount": summ["dirs"] + 1,
                          "excludedFileCount": 0, "excludedDirCount": 0, "ignoredErrorCount": 0, "errorCount": 0},
                "rootEntry": {"name": ".", "type": "d", "mode": "0755", "mtime": now, "obj": root_obj, "summ": summ}}
        sid = os.urandom(16).hex()
        entry = {"id": sid, "labels": {"hostname": "kelvo", "path": "/state", "type": "snapshot", "username": "snapshot"},
                 "modified": now, "data": snap}
        batch = gzip.compress((json.dumps({"entries": [entry]}) + "\n").encode())
        self.content(batch, "m")
        self.flush()
        return sid

    def flush(self):
        for blob_id, buf, local in self.packs.values():
            pad = 4096 - len(buf) % 4096
            buf += os.urandom(pad)
            index = build_index(local)
            iv = self.hash(index)
            sealed = self.seal(index, iv)
            offset = len(buf)
            buf += sealed
            body = uvarint(1) + uvarint(len(iv)) + iv + uvarint(offset) + uvarint(len(sealed))
            post = body + struct.pack(">I", zlib.crc32(body))
            buf += post + bytes([len(post)])
            self.put(blob_id, bytes(buf))
        index = build_index(self.entries)
        iv = self.hash(index)
        self.put("xn0_" + iv.hex() + "-" + self.session + "-c1", self.seal(index, iv))


def main():
    directory, password, tree = sys.argv[1:4]
    w = Writer(directory, password)
    w.create()
    print(w.snapshot(tree))


if __name__ == "__main__":
    main()

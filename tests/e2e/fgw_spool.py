#!/usr/bin/env python3
"""Reads the queue files of a file-gateway spool directory on its own, from the
file format alone, and prints one JSON object per file on stdout:

  {"name": ..., "src": ..., "dest": ..., "method": ...,
   "header": {"version": .., "maxCount": .., "createdTime": .., "outdateTime": ..},
   "records": ["<record data as text>", ...]}

Files are ordered by their header's createdTime, then by name. Files still
being created (ending in "_tmp") are skipped. A file that breaks the format
makes the program print the reason on stderr and exit with status 1.

File layout: a 4-byte big-endian header length N (1..32), the FQueueHeader
message (protocol buffers, N bytes), then records, each 0x7E, a 4-byte
big-endian data length L (at most 10 MiB), 0x7E and L data bytes.
File name: <src>.<dest>.<method>.<uuid>.log
"""
import json
import os
import struct
import sys

from google.protobuf import descriptor_pb2, descriptor_pool

from google.protobuf import message_factory


def _message_class(desc):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory().GetPrototype(desc)


MAX_HEADER = 32
MAX_RECORD = 10 * 1024 * 1024
MARKER = 0x7E


def header_class():
    # FQueueHeader { int32 version = 1; uint32 maxCount = 10;
    #                int64 createdTime = 20; int64 outdateTime = 21; }
    f = descriptor_pb2.FileDescriptorProto(name="evr_e2e_fgw.proto", syntax="proto3")
    m = f.message_type.add(name="FQueueHeader")
    T = descriptor_pb2.FieldDescriptorProto
    for name, num, typ in (("version", 1, T.TYPE_INT32), ("maxCount", 10, T.TYPE_UINT32),
                           ("createdTime", 20, T.TYPE_INT64), ("outdateTime", 21, T.TYPE_INT64)):
        m.field.add(name=name, number=num, type=typ, label=T.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    return _message_class(pool.FindMessageTypeByName("FQueueHeader"))


class FormatError(Exception):
    pass


def read_file(path, Header):
    with open(path, "rb") as fh:
        data = fh.read()
    if len(data) < 4:
        raise FormatError("short header length")
    (n,) = struct.unpack(">I", data[:4])
    if not 1 <= n <= MAX_HEADER or len(data) < 4 + n:
        raise FormatError(f"bad header length {n}")
    hdr = Header()
    hdr.ParseFromString(data[4:4 + n])
    pos = 4 + n
    records = []
    while pos < len(data):
        if len(data) - pos < 6:
            raise FormatError(f"record frame cut short at offset {pos}")
        m1, length, m2 = data[pos], struct.unpack(">I", data[pos + 1:pos + 5])[0], data[pos + 5]
        if m1 != MARKER or m2 != MARKER:
            raise FormatError(f"bad record marker at offset {pos}")
        if length > MAX_RECORD:
            raise FormatError(f"record too large at offset {pos}")
        pos += 6
        if len(data) - pos < length:
            raise FormatError(f"record data cut short at offset {pos}")
        records.append(data[pos:pos + length].decode("utf-8"))
        pos += length
    return hdr, records


def main(argv):
    if len(argv) != 2:
        print("usage: fgw_spool.py DIR", file=sys.stderr)
        return 2
    directory = argv[1]
    Header = header_class()
    out = []
    for name in sorted(os.listdir(directory)):
        if name.endswith("_tmp"):
            continue
        parts = name.split(".")
        if len(parts) != 5 or parts[4] != "log":
            print(f"{name}: not a queue file name", file=sys.stderr)
            return 1
        try:
            hdr, records = read_file(os.path.join(directory, name), Header)
        except (FormatError, UnicodeDecodeError) as e:
            print(f"{name}: {e}", file=sys.stderr)
            return 1
        out.append({"name": name, "src": parts[0], "dest": parts[1], "method": parts[2],
                    "header": {"version": hdr.version, "maxCount": hdr.maxCount,
                               "createdTime": hdr.createdTime, "outdateTime": hdr.outdateTime},
                    "records": records})
    out.sort(key=lambda f: (f["header"]["createdTime"], f["name"]))
    for f in out:
        print(json.dumps(f))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

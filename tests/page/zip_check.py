# Reads a zip archive the way Python's zipfile does and prints, as JSON, each entry's name,
# size, CRC and the SHA-256 of its bytes, read in pieces (reading to the end checks the CRC).
import hashlib
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    entries = []
    for info in z.infolist():
        digest = hashlib.sha256()
        with z.open(info) as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                digest.update(piece)
        entries.append({"name": info.filename, "size": info.file_size, "crc": info.CRC,
                        "dir": info.is_dir(), "utf8": bool(info.flag_bits & 0x800),
                        "mode": info.external_attr >> 16, "sha256": digest.hexdigest()})
    print(json.dumps(entries))

// A ZIP archive written as a stream, for a received folder a browser cannot write as a
// folder: entries stored as they are (no compression), each file followed by a data
// descriptor with its CRC-32, ZIP64 records for entries and archives past 4 GiB, names in
// UTF-8 (docs/browser-saving.md). Only the central directory is kept until the end.

import { chunksOfBlob, readFolderStream, createFolderPlan, folderName } from './folder-entries.js';

const LOCAL_HEADER = 0x04034b50;
const DATA_DESCRIPTOR = 0x08074b50;
const CENTRAL_HEADER = 0x02014b50;
const ZIP64_END = 0x06064b50;
const ZIP64_LOCATOR = 0x07064b50;
const END = 0x06054b50;
const FLAG_DESCRIPTOR = 0x0008;
const FLAG_UTF8 = 0x0800;
const MADE_BY = (3 << 8) | 45; // Unix attributes, ZIP 4.5
const NEEDS = 20;
const NEEDS_ZIP64 = 45;
const MAX32 = 0xffffffff;
const MAX16 = 0xffff;
const FILE_MODE = 0o100644;
const FOLDER_MODE = 0o40755;
const DOS_FOLDER = 0x10;

// CRC-32 (IEEE), eight bytes a step.
const TABLES = (() => {
    const t = new Int32Array(8 * 256);
    for (let n = 0; n < 256; n += 1) {
        let c = n;
        for (let k = 0; k < 8; k += 1) {
            c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        }
        t[n] = c;
    }
    for (let n = 0; n < 256; n += 1) {
        for (let k = 1; k < 8; k += 1) {
            const prev = t[(k - 1) * 256 + n];
            t[k * 256 + n] = (prev >>> 8) ^ t[prev & 0xff];
        }
    }
    return t;
})();

function crc32(data, crc = 0) {
    const t = TABLES;
    let c = ~crc;
    let i = 0;
    const n = data.length;
    for (; i + 8 <= n; i += 8) {
        const a = (data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (data[i + 3] << 24)) ^ c;
        c = t[1792 + (a & 0xff)] ^ t[1536 + ((a >>> 8) & 0xff)] ^ t[1280 + ((a >>> 16) & 0xff)]
            ^ t[1024 + (a >>> 24)] ^ t[768 + data[i + 4]] ^ t[512 + data[i + 5]] ^ t[256 + data[i + 6]]
            ^ t[data[i + 7]];
    }
    for (; i < n; i += 1) {
        c = t[(c ^ data[i]) & 0xff] ^ (c >>> 8);
    }
    return ~c >>> 0;
}

function setU64(view, at, n) {
    view.setUint32(at, n % 0x100000000, true);
    view.setUint32(at + 4, Math.floor(n / 0x100000000), true);
}

function dosTime(date) {
    const year = Math.min(Math.max(date.getFullYear(), 1980), 2107);
    return {
        time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
        date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
    };
}

const encoder = new TextEncoder();

// The archive's bytes, entry by entry: each call answers the bytes that go next. Paths are
// arrays of names; a folder's name gets its "/" here. `date`: every entry's time.
function createZipWriter({ date = new Date() } = {}) {
    const when = dosTime(date);
    const central = [];
    let centralSize = 0;
    let offset = 0;
    let entries = 0;
    let open = null;

    const localHeader = (name, flags, zip64, needs) => {
        const extra = zip64 ? 20 : 0;
        const out = new Uint8Array(30 + name.length + extra);
        const v = new DataView(out.buffer);
        v.setUint32(0, LOCAL_HEADER, true);
        v.setUint16(4, needs, true);
        v.setUint16(6, flags, true);
        v.setUint16(8, 0, true);
        v.setUint16(10, when.time, true);
        v.setUint16(12, when.date, true);
        // CRC and sizes follow in the data descriptor; a ZIP64 entry says so here.
        v.setUint32(18, zip64 ? MAX32 : 0, true);
        v.setUint32(22, zip64 ? MAX32 : 0, true);
        v.setUint16(26, name.length, true);
        v.setUint16(28, extra, true);
        out.set(name, 30);
        if (zip64) {
            v.setUint16(30 + name.length, 0x0001, true);
            v.setUint16(32 + name.length, 16, true);
        }
        return out;
    };

    const centralRecord = ({ name, flags, crc, size, at, folder }) => {
        const big = [size >= MAX32, size >= MAX32, at >= MAX32];
        const extraFields = big.filter(Boolean).length;
        const extra = extraFields ? 4 + 8 * extraFields : 0;
        const out = new Uint8Array(46 + name.length + extra);
        const v = new DataView(out.buffer);
        v.setUint32(0, CENTRAL_HEADER, true);
        v.setUint16(4, MADE_BY, true);
        v.setUint16(6, extraFields ? NEEDS_ZIP64 : NEEDS, true);
        v.setUint16(8, flags, true);
        v.setUint16(10, 0, true);
        v.setUint16(12, when.time, true);
        v.setUint16(14, when.date, true);
        v.setUint32(16, crc, true);
        v.setUint32(20, big[1] ? MAX32 : size, true);
        v.setUint32(24, big[0] ? MAX32 : size, true);
        v.setUint16(28, name.length, true);
        v.setUint16(30, extra, true);
        const mode = folder ? FOLDER_MODE : FILE_MODE;
        v.setUint32(38, ((mode << 16) >>> 0) + (folder ? DOS_FOLDER : 0), true);
        v.setUint32(42, big[2] ? MAX32 : at, true);
        out.set(name, 46);
        if (extra) {
            let p = 46 + name.length;
            v.setUint16(p, 0x0001, true);
            v.setUint16(p + 2, extra - 4, true);
            p += 4;
            // Uncompressed size, compressed size, header offset: those that did not fit.
            for (const [i, value] of [[0, size], [1, size], [2, at]]) {
                if (big[i]) {
                    setU64(v, p, value);
                    p += 8;
                }
            }
        }
        central.push(out);
        centralSize += out.length;
        entries += 1;
    };

    const emit = (bytes) => {
        offset += bytes.length;
        return bytes;
    };

    return {
        get offset() {
            return offset;
        },
        directory(path) {
            if (open) {
                throw new Error('a file is still open');
            }
            const name = encoder.encode(`${path.join('/')}/`);
            centralRecord({ name, flags: FLAG_UTF8, crc: 0, size: 0, at: offset, folder: true });
            return emit(localHeader(name, FLAG_UTF8, false, NEEDS));
        },
        fileStart(path, size) {
            if (open) {
                throw new Error('a file is still open');
            }
            const name = encoder.encode(path.join('/'));
            const zip64 = size >= MAX32;
            open = { name, size, zip64, at: offset, crc: 0, seen: 0 };
            return emit(localHeader(name, FLAG_DESCRIPTOR | FLAG_UTF8, zip64, zip64 ? NEEDS_ZIP64 : NEEDS));
        },
        // The file's bytes pass through; the writer only counts them.
        fileData(bytes) {
            open.crc = crc32(bytes, open.crc);
            open.seen += bytes.length;
            return emit(bytes);
        },
        fileEnd() {
            const { name, size, zip64, at, crc, seen } = open;
            if (seen !== size) {
                throw new Error(`the file has ${seen} bytes, not ${size}`);
            }
            open = null;
            const out = new Uint8Array(zip64 ? 24 : 16);
            const v = new DataView(out.buffer);
            v.setUint32(0, DATA_DESCRIPTOR, true);
            v.setUint32(4, crc, true);
            if (zip64) {
                setU64(v, 8, size);
                setU64(v, 16, size);
            } else {
                v.setUint32(8, size, true);
                v.setUint32(12, size, true);
            }
            centralRecord({ name, flags: FLAG_DESCRIPTOR | FLAG_UTF8, crc, size, at, folder: false });
            return emit(out);
        },
        // The central directory and the end records, as a list of chunks.
        finish() {
            if (open) {
                throw new Error('a file is still open');
            }
            const start = offset;
            const chunks = central.splice(0);
            offset += centralSize;
            const zip64 = entries >= MAX16 || centralSize >= MAX32 || start >= MAX32;
            const tail = new Uint8Array((zip64 ? 76 : 0) + 22);
            const v = new DataView(tail.buffer);
            let p = 0;
            if (zip64) {
                v.setUint32(0, ZIP64_END, true);
                setU64(v, 4, 44);
                v.setUint16(12, MADE_BY, true);
                v.setUint16(14, NEEDS_ZIP64, true);
                setU64(v, 24, entries);
                setU64(v, 32, entries);
                setU64(v, 40, centralSize);
                setU64(v, 48, start);
                v.setUint32(56, ZIP64_LOCATOR, true);
                setU64(v, 64, offset);
                v.setUint32(72, 1, true);
                p = 76;
            }
            v.setUint32(p, END, true);
            v.setUint16(p + 8, Math.min(entries, MAX16), true);
            v.setUint16(p + 10, Math.min(entries, MAX16), true);
            v.setUint32(p + 12, Math.min(centralSize, MAX32), true);
            v.setUint32(p + 16, Math.min(start, MAX32), true);
            offset += tail.length;
            chunks.push(tail);
            return chunks;
        },
    };
}

// Small pieces gathered into chunks of about this size: fewer writes, fewer Blob parts.
const GATHER = 256 * 1024;

// A received folder stream (a Blob, or anything with `size` and `slice(start, end)`) as a
// zip archive of one folder named from `name`, its entries named by the rules a saved folder
// follows. Yields Uint8Array chunks; with `blobParts`, a file's bytes come as slices of
// `source` instead (still read through once for their CRC), so that a Blob made of the parts
// holds no copy of them. Throws "The received folder is malformed: ..." for a broken stream.
async function* zipOfFolderStream(source, { name, date, blobParts = false } = {}) {
    const top = folderName(name);
    const plan = createFolderPlan();
    const zip = createZipWriter({ date });
    let pending = [];
    let pendingBytes = 0;
    const flush = () => {
        const parts = pending;
        pending = [];
        pendingBytes = 0;
        if (parts.length === 1) {
            return parts[0];
        }
        const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
        let at = 0;
        for (const p of parts) {
            out.set(p, at);
            at += p.length;
        }
        return out;
    };
    // A chunk to go out: small ones wait for more.
    function* put(bytes) {
        if (bytes.length >= GATHER) {
            if (pendingBytes > 0) {
                yield flush();
            }
            yield bytes;
            return;
        }
        pending.push(bytes);
        pendingBytes += bytes.length;
        if (pendingBytes >= GATHER) {
            yield flush();
        }
    }
    yield* put(zip.directory([top]));
    for await (const event of readFolderStream(chunksOfBlob(source), source.size)) {
        if (event.type === 'data') {
            const bytes = zip.fileData(event.bytes);
            if (!blobParts) {
                yield* put(bytes);
            }
            continue;
        }
        if (event.type === 'file-end') {
            yield* put(zip.fileEnd());
            continue;
        }
        const entry = event.type === 'folder' ? plan.folder(event.path) : plan.file(event.path);
        for (const made of entry.made) {
            yield* put(zip.directory([top, ...made]));
        }
        if (event.type === 'file') {
            yield* put(zip.fileStart([top, ...entry.path], event.size));
            if (blobParts && event.size > 0) {
                if (pendingBytes > 0) {
                    yield flush();
                }
                yield source.slice(event.offset, event.offset + event.size);
            }
        }
    }
    for (const chunk of zip.finish()) {
        yield* put(chunk);
    }
    if (pendingBytes > 0) {
        yield flush();
    }
}

// An async iterable as a ReadableStream (for pipeTo into a writable).
function readableOf(iterable) {
    const it = iterable[Symbol.asyncIterator]();
    return new ReadableStream({
        async pull(controller) {
            const { value, done } = await it.next();
            if (done) {
                controller.close();
            } else {
                controller.enqueue(value);
            }
        },
        async cancel(reason) {
            if (it.return) {
                await it.return(reason);
            }
        },
    }, { highWaterMark: 1 });
}

export { crc32, createZipWriter, zipOfFolderStream, readableOf };

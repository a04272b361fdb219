// A received folder stream (dwfold/1, docs/folder-transfer.md) read back entry by entry, and
// the names its entries are saved under, for a page that saves the folder itself. The stream
// is read in order, a chunk at a time, so a folder of any size never sits in memory.

import { folderPathComponents, safeFileName, uniqueFileName, NAME_MAX_BYTES } from './safe-names.js';

const MAGIC = 'DWFOLD01';
const MAX_PATH_BYTES = 4096;
const MAX_ENTRIES = 1000000;
const SIZE_BOUND = 2 ** 53;
const READ_CHUNK = 1024 * 1024;

function malformed(why) {
    return new Error(`The received folder is malformed: ${why}`);
}

// The bytes of a Blob (or anything with `size` and `slice(start, end).arrayBuffer()`), in order.
async function* chunksOfBlob(blob, chunkSize = READ_CHUNK) {
    for (let at = 0; at < blob.size; at += chunkSize) {
        const end = Math.min(blob.size, at + chunkSize);
        yield new Uint8Array(await blob.slice(at, end).arrayBuffer());
    }
}

// Takes exact byte counts from a stream of chunks.
function byteReader(chunks) {
    const it = chunks[Symbol.asyncIterator]();
    let buf = new Uint8Array(0);
    let pos = 0;
    let offset = 0;
    const more = async () => {
        const { value, done } = await it.next();
        if (done) {
            return false;
        }
        buf = buf.length > pos ? concat(buf.subarray(pos), value) : value;
        pos = 0;
        return true;
    };
    return {
        get offset() {
            return offset;
        },
        // Exactly n bytes (n small), or null when the stream ends first.
        async take(n) {
            while (buf.length - pos < n) {
                if (!await more()) {
                    return null;
                }
            }
            const out = buf.subarray(pos, pos + n);
            pos += n;
            offset += n;
            return out;
        },
        // Up to n bytes that are at hand (at least one), or null at the end.
        async some(n) {
            if (pos >= buf.length && !await more()) {
                return null;
            }
            const out = buf.subarray(pos, Math.min(buf.length, pos + n));
            pos += out.length;
            offset += out.length;
            return out;
        },
        async atEnd() {
            return pos >= buf.length && !await more();
        },
    };
}

function concat(a, b) {
    const out = new Uint8Array(a.length + b.length);
    out.set(a);
    out.set(b, a.length);
    return out;
}

// The stream's entries, as events in order:
//   { type: 'folder', path }                       a folder entry
//   { type: 'file', path, size, offset }           a file entry; `offset` of its bytes
//   { type: 'data', bytes }                        the file's bytes, in one or more events
//   { type: 'file-end' }                           after the last of them
// `path` is the entry's raw path bytes. Throws "The received folder is malformed: ..." for a
// stream that breaks the format; `size` is the stream's length.
async function* readFolderStream(chunks, size = Infinity) {
    const input = byteReader(chunks);
    const magic = await input.take(MAGIC.length);
    if (!magic || String.fromCharCode(...magic) !== MAGIC) {
        throw malformed('it does not start as a folder stream');
    }
    for (let entries = 0; ; entries += 1) {
        const kind = await input.take(1);
        if (!kind) {
            throw malformed('it ends early');
        }
        if (kind[0] === 0) {
            if (!await input.atEnd()) {
                throw malformed('bytes follow its end');
            }
            return;
        }
        if (kind[0] !== 1 && kind[0] !== 2) {
            throw malformed(`an entry is of an unknown kind (${kind[0]})`);
        }
        if (entries === MAX_ENTRIES) {
            throw malformed(`it holds more than ${MAX_ENTRIES} entries`);
        }
        const length = await input.take(2);
        if (!length) {
            throw malformed('it ends early');
        }
        const n = (length[0] << 8) | length[1];
        if (n < 1 || n > MAX_PATH_BYTES) {
            throw malformed('a path length is out of bounds');
        }
        const path = await input.take(n);
        if (!path) {
            throw malformed('it ends early');
        }
        if (kind[0] === 2) {
            yield { type: 'folder', path: path.slice() };
            continue;
        }
        const sizeBytes = await input.take(8);
        if (!sizeBytes) {
            throw malformed('it ends early');
        }
        const view = new DataView(sizeBytes.buffer, sizeBytes.byteOffset, 8);
        const fileSize = view.getUint32(0) * 0x100000000 + view.getUint32(4);
        if (fileSize >= SIZE_BOUND) {
            throw malformed('a file size is out of bounds');
        }
        if (fileSize > size - input.offset) {
            throw malformed('it ends early');
        }
        yield { type: 'file', path: path.slice(), size: fileSize, offset: input.offset };
        for (let left = fileSize; left > 0;) {
            const bytes = await input.some(Math.min(left, READ_CHUNK));
            if (!bytes) {
                throw malformed('it ends early');
            }
            left -= bytes.length;
            yield { type: 'data', bytes };
        }
        yield { type: 'file-end' };
    }
}

// The names a folder's entries are saved under, inside a new folder of its own (which the
// caller names). Kept in memory: the new folder starts empty and only this plan fills it.
// Names that differ only in case count as the same, since the folder may be written to, or
// its zip unpacked on, a file system that does not tell them apart.
function createFolderPlan(maxBytes = NAME_MAX_BYTES) {
    const newFolder = () => ({ folders: new Map(), files: new Set(), next: new Map() });
    const top = newFolder();
    const fold = (name) => name.toLowerCase();
    const taken = (node, name) => node.folders.has(fold(name)) || node.files.has(fold(name));
    let entries = 0;
    let extraFolders = 0;

    // The folders of `parts` made as needed: their chosen names, and the paths of those new.
    const enter = (parts) => {
        let node = top;
        const chosen = [];
        const made = [];
        for (const part of parts) {
            let child = node.asked ? node.asked.get(fold(part)) : undefined;
            if (!child) {
                // A folder of that name joins; a file of that name makes it "name (1)".
                const name = uniqueFileName(part, (n) => node.files.has(fold(n)), maxBytes);
                child = node.folders.get(fold(name));
                if (!child) {
                    child = { ...newFolder(), name };
                    node.folders.set(fold(name), child);
                    made.push([...chosen, name]);
                }
                node.asked = node.asked || new Map();
                node.asked.set(fold(part), child);
            }
            chosen.push(child.name);
            node = child;
        }
        return { node, chosen, made };
    };
    const count = (made, own) => {
        entries += 1;
        extraFolders += made > 0 && own ? made - 1 : made;
        if (entries + extraFolders > MAX_ENTRIES) {
            throw malformed(`it makes more than ${MAX_ENTRIES} files and folders`);
        }
    };
    return {
        // A folder entry (raw path): { path: chosen names, made: [paths of new folders] }.
        folder(raw) {
            const parts = folderPathComponents(raw, maxBytes);
            if (!parts) {
                throw malformed('a path names nothing or is too deep');
            }
            const { chosen, made } = enter(parts);
            count(made.length, true);
            return { path: chosen, made };
        },
        // A file entry (raw path): { path: chosen names with the file's last, made: [...] }.
        file(raw) {
            const parts = folderPathComponents(raw, maxBytes);
            if (!parts) {
                throw malformed('a path names nothing or is too deep');
            }
            const name = parts.pop();
            const { node, chosen, made } = enter(parts);
            count(made.length, false);
            const state = node.next.get(fold(name)) || { next: 0 };
            const unique = uniqueFileName(name, (n) => taken(node, n), maxBytes, state);
            if (state.next > 1) {
                node.next.set(fold(name), state);
            }
            node.files.add(fold(unique));
            return { path: [...chosen, unique], made };
        },
    };
}

// The name of the new folder (or the zip's folder) a received folder is saved as.
function folderName(name) {
    return safeFileName(name);
}

export { MAGIC, MAX_ENTRIES, chunksOfBlob, readFolderStream, createFolderPlan, folderName };

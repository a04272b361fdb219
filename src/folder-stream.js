// Folders as one transfer: the folder's files and their paths packed into one stream
// (docs/folder-transfer.md), built as a Blob that only refers to the files, so nothing is
// read before the transfer reads it.

import { FOLDER_FORMAT as FORMAT, isFolderInfo } from './transfer.js';

const PROTOCOL = 'folder/1';
const MIME = 'application/vnd.dropwave.folder';
const MAGIC = 'DWFOLD01';
const KIND_FILE = 1;
const KIND_FOLDER = 2;
const MAX_PATH_BYTES = 4096;
const MAX_ENTRIES = 1000000;

const encoder = new TextEncoder();

function entryHeader(kind, pathBytes, size) {
    const header = new Uint8Array(3 + pathBytes.length + (kind === KIND_FILE ? 8 : 0));
    const view = new DataView(header.buffer);
    header[0] = kind;
    view.setUint16(1, pathBytes.length);
    header.set(pathBytes, 3);
    if (kind === KIND_FILE) {
        view.setUint32(3 + pathBytes.length, Math.floor(size / 0x100000000));
        view.setUint32(7 + pathBytes.length, size % 0x100000000);
    }
    return header;
}

// `entries`: { path, file } for files, { path } for folders with nothing in them; paths
// relative to the folder, joined by "/". A folder to send: the fields a transfer reads of
// a file (`name`, `size`, `type`), `folder` (the offer's description), `entries` (for a
// peer that takes only single files), and blob(), the stream itself. The Blob of
// thousands of files costs the webview seconds to make, so it is made only when the page
// sends the bytes itself; the direct path reads the folder in the host. `known`, the
// host's own description ({ size, folder }) of the same entries, spares reading the size of
// each file, which the webview answers one by one.
function folderToSend(name, entries, known = null) {
    let files = 0;
    let bytes = 0;
    let size = MAGIC.length + 1;
    const kept = [];
    for (const entry of entries) {
        const pathBytes = encoder.encode(entry.path);
        if (pathBytes.length < 1 || pathBytes.length > MAX_PATH_BYTES || kept.length >= MAX_ENTRIES) {
            continue;
        }
        size += 3 + pathBytes.length;
        if (entry.file && !known) {
            files += 1;
            bytes += entry.file.size;
            size += 8 + entry.file.size;
        }
        kept.push({ ...entry, pathBytes });
    }
    let blob = null;
    const folder = known ? known.folder : { format: FORMAT, files, bytes };
    if (known) {
        size = known.size;
    }
    return {
        name, size, type: MIME, folder, entries: kept,
        blob() {
            if (blob === null) {
                const parts = [encoder.encode(MAGIC)];
                for (const entry of kept) {
                    if (entry.file) {
                        parts.push(entryHeader(KIND_FILE, entry.pathBytes, entry.file.size), entry.file);
                    } else {
                        parts.push(entryHeader(KIND_FOLDER, entry.pathBytes, 0));
                    }
                }
                parts.push(new Uint8Array([0]));
                blob = Object.assign(new Blob(parts, { type: MIME }), { name, folder });
            }
            return blob;
        },
    };
}

// The folder a direct offer describes in its mime type's parameters, or null:
// "application/vnd.dropwave.folder; files=N; bytes=B".
function folderOfMime(mime) {
    const parts = String(mime).split(';').map((p) => p.trim());
    if (parts[0].toLowerCase() !== MIME) {
        return null;
    }
    const folder = { format: FORMAT, files: NaN, bytes: NaN };
    for (const p of parts.slice(1)) {
        const m = /^(files|bytes)=(\d{1,16})$/.exec(p);
        if (m) {
            folder[m[1]] = Number(m[2]);
        }
    }
    return isFolderInfo(folder) ? folder : null;
}

// The mime type a folder is offered with on the direct path.
function mimeOfFolder(folder) {
    return `${MIME}; files=${folder.files}; bytes=${folder.bytes}`;
}

function isFolderBlob(file) {
    return file !== null && typeof file === 'object' && isFolderInfo(file.folder);
}

// Files from an input with `webkitdirectory`: one folder per first path component.
function foldersOfChosenFiles(files) {
    const byName = new Map();
    for (const file of files) {
        const parts = String(file.webkitRelativePath || '').split('/');
        // A webview that lists the folder itself adds "<folder>/." for each folder it meets.
        if (parts.length < 2 || parts[parts.length - 1] === '.') {
            continue;
        }
        const name = parts[0];
        if (!byName.has(name)) {
            byName.set(name, []);
        }
        byName.get(name).push({ path: parts.slice(1).join('/'), file });
    }
    return Array.from(byName, ([name, entries]) => ({ name, entries }));
}

// A dropped folder (a FileSystemDirectoryEntry) read through: its files with their paths,
// and its folders that hold nothing. Links are never met here: the webview leaves them out.
async function readDroppedFolder(directory) {
    const entries = [];
    const pending = [{ entry: directory, path: '' }];
    while (pending.length > 0) {
        const { entry, path } = pending.pop();
        const children = await readAll(entry.createReader());
        if (children.length === 0 && path !== '') {
            entries.push({ path });
        }
        const files = [];
        for (const child of children) {
            const childPath = path === '' ? child.name : `${path}/${child.name}`;
            if (child.isDirectory) {
                pending.push({ entry: child, path: childPath });
            } else if (child.isFile) {
                files.push(fileOf(child).then((file) => ({ path: childPath, file }), () => null));
            }
        }
        for (const got of await Promise.all(files)) {
            if (got) {
                entries.push(got);
            }
        }
        if (entries.length >= MAX_ENTRIES) {
            break;
        }
    }
    return { name: directory.name, entries };
}

// A directory reader answers in batches until it answers with none.
async function readAll(reader) {
    const all = [];
    for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (batch.length === 0) {
            return all;
        }
        all.push(...batch);
    }
}

function fileOf(entry) {
    return new Promise((resolve, reject) => entry.file(resolve, reject));
}

export {
    PROTOCOL, FORMAT, MIME, MAGIC, folderToSend, isFolderBlob, folderOfMime, mimeOfFolder, foldersOfChosenFiles, readDroppedFolder,
};

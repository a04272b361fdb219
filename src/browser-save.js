// Saving a received file or folder from a page in a plain browser (docs/browser-saving.md).
// Where the browser can write files (the File System Access API's pickers), the bytes go
// from the received store to the chosen file chunk by chunk; otherwise the browser downloads
// a Blob whose parts are the stored ones, so nothing is copied into memory either way.
// The pickers need the person's click: call these from its handler, before any other await.

import { formatFileSize } from './format.js';
import { safeFileName, uniqueFileName } from './safe-names.js';
import { chunksOfBlob, readFolderStream, createFolderPlan, folderName } from './folder-entries.js';
import { zipOfFolderStream } from './zip-stream.js';

// The largest file a download of a Blob is trusted with: what Chromium 156 and Firefox ESR
// saved whole from a Blob of IndexedDB-stored parts (4.5 GiB, past the 32-bit sizes).
const BLOB_DOWNLOAD_LIMIT = 4.5 * 1024 ** 3;
// How long a download's object URL stays: the browser has taken hold of the Blob by then.
const URL_KEPT_MS = 60 * 1000;

// Which way each kind of item is saved in this browser.
function saveWays(win = globalThis) {
    const file = typeof win.showSaveFilePicker === 'function';
    const directory = typeof win.showDirectoryPicker === 'function';
    return {
        file: file ? 'picker' : 'download',
        folder: directory ? 'directory' : file ? 'zip-picker' : 'zip-download',
    };
}

// An error of the file system or a picker, in words of our own for the item: the browser's
// words (a DOMException's message) go to the console only. A malformed folder keeps its words.
function failureText(error, what) {
    const name = error && error.name;
    const detail = error && error.message ? error.message : String(error);
    if (/^The received folder is malformed/.test(detail)) {
        return detail;
    }
    console.warn(`Saving ${what} failed:`, error);
    if (name === 'QuotaExceededError') {
        return `Cannot save ${what}: there is not enough free space on the disk`;
    }
    if (name === 'NotAllowedError' || name === 'SecurityError') {
        return `Cannot save ${what}: the browser did not allow writing there`;
    }
    if (name === 'NoModificationAllowedError' || name === 'InvalidModificationError') {
        return `Cannot save ${what}: the file is in use or cannot be changed`;
    }
    if (name === 'TypeError' && /name/i.test(String(error.message))) {
        return `Cannot save ${what}: the browser does not take that name`;
    }
    if (name === 'NotFoundError') {
        return `Cannot save ${what}: the chosen folder or file is no longer there`;
    }
    return `Cannot save ${what}: it could not be written there (the folder may be read-only)`;
}

const cancelled = (error) => error && error.name === 'AbortError';

function tooLarge(what, size) {
    return new Error(`This browser cannot save ${what} as a download: at ${formatFileSize(size)} it is larger `
        + `than the ${formatFileSize(BLOB_DOWNLOAD_LIMIT)} a download from the page may hold. `
        + 'A browser that can write files (Chromium, Chrome or Edge on a computer) can save it.');
}

// Downloads a Blob under `name` into the browser's download folder.
function downloadBlob(win, blob, name) {
    const doc = win.document;
    const url = win.URL.createObjectURL(blob);
    const link = doc.createElement('a');
    link.href = url;
    link.download = name;
    link.rel = 'noopener';
    doc.body.append(link);
    link.click();
    link.remove();
    win.setTimeout(() => win.URL.revokeObjectURL(url), URL_KEPT_MS);
}

// Writes async-iterated chunks (bytes or Blobs) into a picked file's writable.
async function writeChunks(writable, chunks, onProgress) {
    let done = 0;
    try {
        for await (const chunk of chunks) {
            await writable.write(chunk);
            done += chunk.length !== undefined ? chunk.length : chunk.size;
            onProgress(done);
        }
        await writable.close();
    } catch (error) {
        await writable.abort().catch(() => {
            // the write failed already; its error is the one to tell
        });
        throw error;
    }
}

// A received file (its Blob from the received store) saved as `name`. Answers
// { saved: true, how: 'picker' | 'download', name } or { saved: false } when the person
// closed the picker; throws an Error whose message says why it could not be saved.
// `onProgress(bytesWritten)` while a picked file is written.
async function saveReceivedFile(blob, name, { win = globalThis, onProgress = () => {} } = {}) {
    const safe = safeFileName(name);
    if (saveWays(win).file === 'picker') {
        let handle;
        try {
            handle = await win.showSaveFilePicker({ suggestedName: safe });
        } catch (error) {
            if (cancelled(error)) {
                return { saved: false };
            }
            throw new Error(failureText(error, safe));
        }
        try {
            await writeChunks(await handle.createWritable(), chunksOfBlob(blob), onProgress);
        } catch (error) {
            throw new Error(failureText(error, handle.name || safe));
        }
        return { saved: true, how: 'picker', name: handle.name || safe };
    }
    if (blob.size > BLOB_DOWNLOAD_LIMIT) {
        throw tooLarge(safe, blob.size);
    }
    downloadBlob(win, blob, safe);
    return { saved: true, how: 'download', name: safe };
}

async function entryExists(folder, name) {
    for (const get of ['getFileHandle', 'getDirectoryHandle']) {
        try {
            await folder[get](name);
            return true;
        } catch (error) {
            if (error && error.name === 'TypeMismatchError') {
                return true;
            }
            if (!error || error.name !== 'NotFoundError') {
                throw error;
            }
        }
    }
    return false;
}

// A file written into `parent` (a FileSystemDirectoryHandle) under its cleaned name, numbered
// where that is taken; on any failure the new file goes again.
async function writeFileInto(parent, blob, name, onProgress) {
    const safe = safeFileName(name);
    let unique = safe;
    let made = false;
    try {
        unique = await uniqueFileName(safe, (n) => entryExists(parent, n));
        const handle = await parent.getFileHandle(unique, { create: true });
        made = true;
        await writeChunks(await handle.createWritable(), chunksOfBlob(blob), onProgress);
    } catch (error) {
        if (made) {
            await parent.removeEntry(unique).catch(() => {
                // the failure below is what the person needs to know
            });
        }
        throw new Error(failureText(error, unique));
    }
    return unique;
}

// The stream written out into a new folder of `parent` (a FileSystemDirectoryHandle),
// entry by entry as it is read; on any failure the new folder goes again.
async function writeFolder(parent, blob, name, onProgress) {
    let top = folderName(name);
    let topHandle;
    try {
        top = await uniqueFileName(top, (n) => entryExists(parent, n));
        topHandle = await parent.getDirectoryHandle(top, { create: true });
    } catch (error) {
        // A folder that may not be written refuses here.
        throw new Error(failureText(error, top));
    }
    const plan = createFolderPlan();
    // The folders of the last entry, open: entries of one folder mostly come together.
    const chain = [{ name: top, handle: topHandle }];
    const enter = async (path) => {
        let same = 0;
        while (same < path.length && same + 1 < chain.length && chain[same + 1].name === path[same]) {
            same += 1;
        }
        chain.length = same + 1;
        for (const part of path.slice(same)) {
            const handle = await chain[chain.length - 1].handle.getDirectoryHandle(part, { create: true });
            chain.push({ name: part, handle });
        }
        return chain[chain.length - 1].handle;
    };
    let writable = null;
    let what = top;
    let files = 0;
    let bytes = 0;
    let read = 0;
    try {
        for await (const event of readFolderStream(chunksOfBlob(blob), blob.size)) {
            if (event.type === 'folder') {
                const { path } = plan.folder(event.path);
                what = [top, ...path].join('/');
                await enter(path);
            } else if (event.type === 'file') {
                const { path } = plan.file(event.path);
                what = [top, ...path].join('/');
                const folder = await enter(path.slice(0, -1));
                const file = await folder.getFileHandle(path[path.length - 1], { create: true });
                writable = await file.createWritable();
            } else if (event.type === 'data') {
                await writable.write(event.bytes);
                read += event.bytes.length;
                bytes += event.bytes.length;
                onProgress(read);
            } else {
                await writable.close();
                writable = null;
                files += 1;
            }
        }
    } catch (error) {
        if (writable) {
            await writable.abort().catch(() => {
                // the folder goes as a whole below
            });
        }
        await parent.removeEntry(top, { recursive: true }).catch(() => {
            // what is left of it stays; the failure below is what the person needs to know
        });
        throw new Error(failureText(error, what));
    }
    return { name: top, files, bytes };
}

// The folder the person picks to write into, or null when they closed the picker; throws an
// Error saying why `what` cannot go there.
async function pickFolder(win, what) {
    try {
        return await win.showDirectoryPicker({ mode: 'readwrite' });
    } catch (error) {
        if (cancelled(error)) {
            return null;
        }
        throw new Error(failureText(error, what));
    }
}

// A received folder (the Blob of its verified folder stream) saved as the folder `name`:
// into a folder the person picks where the browser can write one, otherwise as one zip
// archive `name.zip` (a picked file, or a download). `asZip` asks for the archive anyway.
// Answers { saved: true, how: 'directory' | 'zip-picker' | 'zip-download', name, files?, bytes? }
// or { saved: false } when the person closed the picker; throws an Error saying why not.
async function saveReceivedFolder(blob, name, { win = globalThis, onProgress = () => {}, asZip = false } = {}) {
    const ways = saveWays(win);
    const zipName = `${folderName(name)}.zip`;
    if (ways.folder === 'directory' && !asZip) {
        const parent = await pickFolder(win, folderName(name));
        if (parent === null) {
            return { saved: false };
        }
        return { saved: true, how: 'directory', ...await writeFolder(parent, blob, name, onProgress) };
    }
    if (ways.file === 'picker') {
        let handle;
        try {
            handle = await win.showSaveFilePicker({
                suggestedName: zipName, types: [{ description: 'Zip archive', accept: { 'application/zip': ['.zip'] } }],
            });
        } catch (error) {
            if (cancelled(error)) {
                return { saved: false };
            }
            throw new Error(failureText(error, zipName));
        }
        try {
            await writeChunks(await handle.createWritable(), zipOfFolderStream(blob, { name }), onProgress);
        } catch (error) {
            throw new Error(failureText(error, handle.name || zipName));
        }
        return { saved: true, how: 'zip-picker', name: handle.name || zipName };
    }
    if (blob.size > BLOB_DOWNLOAD_LIMIT) {
        throw tooLarge(zipName, blob.size);
    }
    // The archive's Blob refers to the stored stream for the files' bytes; only the zip's
    // own records are new.
    const parts = [];
    let size = 0;
    try {
        for await (const part of zipOfFolderStream(blob, { name, blobParts: true })) {
            parts.push(part);
            size += part.length !== undefined ? part.length : part.size;
            onProgress(size);
        }
    } catch (error) {
        throw new Error(failureText(error, zipName));
    }
    if (size > BLOB_DOWNLOAD_LIMIT) {
        throw tooLarge(zipName, size);
    }
    downloadBlob(win, new win.Blob(parts, { type: 'application/zip' }), zipName);
    return { saved: true, how: 'zip-download', name: zipName };
}

// Several received items saved from one click (Save all). A picker takes a click of its own,
// so where the browser can write a folder the person picks one, and every item is written into
// it: a file under its cleaned name, a folder as a new folder, each numbered where its name is
// taken. Without a folder picker each item is downloaded (a folder as its zip). `items`:
// [{ blob, name, folder }], saved one after another. `onItem(index, result, error)` as each
// ends: `result` as saveReceivedFile's or saveReceivedFolder's ('in-folder' or 'directory',
// with `folder`, the picked folder's name), or `error`, whose message is the text for the item.
// `onProgress(index, bytes)`. Answers { saved: false } when the person closed the picker, else
// { saved: true, how: 'directory' | 'download', folder? }; throws when the picker failed.
async function saveReceivedAll(items, { win = globalThis, onProgress = () => {}, onItem = () => {} } = {}) {
    if (saveWays(win).folder !== 'directory') {
        for (const [index, item] of items.entries()) {
            const progress = (bytes) => onProgress(index, bytes);
            try {
                // Downloads only: another picker would be refused without a click of its own.
                const plain = { win: downloadsOnly(win), onProgress: progress };
                onItem(index, await (item.folder ? saveReceivedFolder(item.blob, item.name, plain)
                    : saveReceivedFile(item.blob, item.name, plain)), null);
            } catch (error) {
                onItem(index, null, error);
            }
        }
        return { saved: true, how: 'download' };
    }
    const parent = await pickFolder(win, items.length === 1 ? items[0].name : `the ${items.length} files`);
    if (parent === null) {
        return { saved: false };
    }
    const folder = parent.name || '';
    for (const [index, item] of items.entries()) {
        const progress = (bytes) => onProgress(index, bytes);
        try {
            const result = item.folder
                ? { how: 'directory', ...await writeFolder(parent, item.blob, item.name, progress) }
                : { how: 'in-folder', name: await writeFileInto(parent, item.blob, item.name, progress) };
            onItem(index, { saved: true, folder, ...result }, null);
        } catch (error) {
            onItem(index, null, error);
        }
    }
    return { saved: true, how: 'directory', folder };
}

// The window's download ways only, without its pickers.
function downloadsOnly(win) {
    return { document: win.document, URL: win.URL, Blob: win.Blob, setTimeout: win.setTimeout.bind(win) };
}

export { BLOB_DOWNLOAD_LIMIT, saveWays, saveReceivedFile, saveReceivedFolder, saveReceivedAll };

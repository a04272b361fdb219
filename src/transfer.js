// File transfer engine between two pages of ours: framing, flow control, hashing, and the
// state of every transfer in flight. No DOM: the page hands in a channel, a store for
// received bytes and callbacks for the views (see docs/fast-transfer.md for the wire format).

import { randomId } from './random-id.js';
import { sha256 } from './sha256.js';

const PROTOCOL = 'fast/1';
const CHANNEL_LABEL = 'fast-transfer';
const CHANNEL_ID = 100;
const HEADER_SIZE = 12;
// Payload per binary message; 64 KiB measured fastest on the webview's channel (bench/transfer).
const FRAME_PAYLOAD = 64 * 1024;
const MAX_FRAME = HEADER_SIZE + 256 * 1024;
// Files are hashed one segment at a time, and read several segments at a time, far enough
// ahead that the channel never waits for the disk.
const SEGMENT_SIZE = 1024 * 1024;
const READ_SIZE = 4 * SEGMENT_SIZE;
// The channel is kept between these two marks: full enough to never run dry, far below
// the webview's 16 MiB limit at which a send closes the channel.
const HIGH_WATER = 4 * 1024 * 1024;
const LOW_WATER = 1024 * 1024;
// Received bytes go to the store in batches of this size.
const STORE_BATCH = 4 * 1024 * 1024;
const MAX_TRANSFER_NUMBER = 0xffffffff;
const HASH_NAME = 'sha256-1mib-list';
// A folder goes as one file in this stream format (docs/folder-transfer.md).
const FOLDER_FORMAT = 'dwfold/1';
const MAX_FOLDER_FILES = 1000000;
const HEX64 = /^[0-9a-f]{64}$/;

// What one link may cost this page, whatever the peer sends. An offer past these is refused
// ("file_failed" with a reason) before anything is kept for it.
const LIMITS = Object.freeze({
    // Files received at once.
    openIncoming: 16,
    // Received bytes not yet handed to the store, all files together.
    heldBytes: 16 * 1024 * 1024,
    // Received bytes go to the store at most this long after they came.
    flushMs: 500,
    // A file that gets nothing for this long is discarded.
    idleMs: 60000,
    // Files sent at once, and the bytes read ahead for all of them together.
    sendingFiles: 4,
    readBudget: 4 * READ_SIZE,
    // A refused offer ("busy") is made again after this long, or when a file of ours ends.
    retryMs: 2000,
});

// Ending codes, as the engines report them, and their words for people.
const ENDING_TEXTS = Object.freeze({
    lost: 'The connection was lost.',
    unreadable: 'The file could not be read.',
    order: 'The file arrived out of order and has been discarded.',
    incomplete: 'The file arrived incomplete and has been discarded.',
    storage: 'The file could not be stored on this device.',
    unverified: 'The file could not be verified on this device.',
    damaged: 'The received file was damaged and has been discarded.',
    idle: 'The file stopped arriving and has been discarded.',
    'peer-cancelled': 'Cancelled by the other side.',
    'peer-failed': 'The other side could not verify or store the file.',
    'no-room': 'The other side has no room to store this file.',
});
const DAMAGED_TEXT = ENDING_TEXTS.damaged;

function endingText(code) {
    return Object.prototype.hasOwnProperty.call(ENDING_TEXTS, code) ? ENDING_TEXTS[code] : '';
}

// The timers and clock the engines use unless a test hands in its own. The browser's timer
// functions refuse to be called as methods of another object.
function browserClock() {
    return {
        now: () => Date.now(),
        setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
        clearTimeout: (timer) => globalThis.clearTimeout(timer),
    };
}

// Names for the store and the items that no earlier link of this run (nor a run before it)
// shares: a random run part and a link counter.
const RUN_KEY = randomId(8);
let linkCount = 0;

function encodeFrame(transfer, offset, payload) {
    const frame = new Uint8Array(HEADER_SIZE + payload.byteLength);
    const view = new DataView(frame.buffer);
    view.setUint32(0, transfer);
    view.setUint32(4, Math.floor(offset / 0x100000000));
    view.setUint32(8, offset % 0x100000000);
    frame.set(payload, HEADER_SIZE);
    return frame.buffer;
}

// Null for anything that is not a well-formed data frame.
function decodeFrame(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength <= HEADER_SIZE || buffer.byteLength > MAX_FRAME) {
        return null;
    }
    const view = new DataView(buffer);
    const high = view.getUint32(4);
    if (high >= 0x200000) {
        return null;
    }
    return {
        transfer: view.getUint32(0),
        offset: high * 0x100000000 + view.getUint32(8),
        payload: new Uint8Array(buffer, HEADER_SIZE),
    };
}

// The `folder` field of an offer, as a receiver takes it.
function isFolderInfo(folder) {
    return folder !== null && typeof folder === 'object' && !Array.isArray(folder)
        && folder.format === FOLDER_FORMAT
        && Number.isSafeInteger(folder.files) && folder.files >= 0 && folder.files <= MAX_FOLDER_FILES
        && Number.isSafeInteger(folder.bytes) && folder.bytes >= 0;
}

function isTransferNumber(value) {
    return Number.isInteger(value) && value >= 1 && value <= MAX_TRANSFER_NUMBER;
}

// Null unless the text is one object of a known type with fields of the right kinds.
function parseMessage(text) {
    let message = null;
    try {
        message = JSON.parse(text);
    } catch {
        return null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)
        || !isTransferNumber(message.transfer)) {
        return null;
    }
    switch (message.type) {
        case 'file_offer':
            return typeof message.transferId === 'string' && typeof message.name === 'string'
                && Number.isSafeInteger(message.size) && message.size >= 0
                && typeof message.mime === 'string' ? message : null;
        case 'file_end':
            return message.hash === HASH_NAME && typeof message.digest === 'string'
                && HEX64.test(message.digest) ? message : null;
        case 'file_cancel':
            return message.side === 'sender' || message.side === 'receiver' ? message : null;
        case 'file_received':
        case 'file_failed':
            return message;
        default:
            return null;
    }
}

function toHex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

// No digest could be computed (the hash refused, or its implementation did not load): the file
// cannot be verified, whatever its bytes.
class DigestError extends Error {
    constructor(cause) {
        super('digest failed');
        this.name = 'DigestError';
        this.cause = cause;
    }
}

// The file's digest: SHA-256 over the SHA-256 digests of its 1 MiB segments, in order.
// `digest(bytes)` resolves with the SHA-256 of `bytes`: sha256.js's by default (WebCrypto, off
// the page thread, where the page has it). Every failure of it, thrown or rejected, comes out
// as a DigestError.
function createFileHasher(digest = sha256) {
    const segments = [];
    const hash = (bytes) => new Promise((resolve) => resolve(digest(bytes))).catch((e) => {
        throw new DigestError(e);
    });
    return {
        add(bytes) {
            const part = hash(bytes);
            // Seen by finish(); a part nobody waits for is not an unhandled rejection.
            part.catch(() => {});
            segments.push(part);
            return part;
        },
        async finish() {
            const parts = await Promise.all(segments);
            const joined = new Uint8Array(parts.length * 32);
            parts.forEach((part, i) => joined.set(new Uint8Array(part), i * 32));
            return toHex(await hash(joined));
        },
    };
}

// A reader that fills buffers the caller hands it, when the page's blobs give one.
function byteReader(blob) {
    try {
        return blob.stream().getReader({ mode: 'byob' });
    } catch {
        return null;
    }
}

// The digest of a stored file, read back from its blob a segment at a time: what is checked
// is what the person gets. A few segment buffers are filled again and again, each once its hash
// has settled, so reading back a file of any size costs a few MiB and leaves nothing for the
// collector; where blobs give no such reader, reads of a few segments, two held at a time.
async function digestOfBlob(blob, digest = sha256) {
    const hasher = createFileHasher(digest);
    const reader = blob.size > 0 ? byteReader(blob) : null;
    if (!reader) {
        return digestByReads(blob, hasher);
    }
    const slots = [];
    try {
        for (let at = 0; at < blob.size;) {
            const slot = slots.length < READ_SIZE / SEGMENT_SIZE
                ? { buffer: new ArrayBuffer(SEGMENT_SIZE), hashed: null } : slots.shift();
            await slot.hashed;
            const want = Math.min(SEGMENT_SIZE, blob.size - at);
            let { buffer } = slot;
            for (let filled = 0; filled < want;) {
                const { value, done } = await reader.read(new Uint8Array(buffer, filled, want - filled));
                if (done || !value) {
                    throw new Error('stored file ended early');
                }
                buffer = value.buffer;
                filled += value.byteLength;
            }
            slots.push({ buffer, hashed: hasher.add(new Uint8Array(buffer, 0, want)) });
            at += want;
        }
    } finally {
        reader.cancel().catch(() => {});
    }
    return hasher.finish();
}

async function digestByReads(blob, hasher) {
    let previous = Promise.resolve();
    for (let at = 0; at < blob.size; at += READ_SIZE) {
        const buffer = await blob.slice(at, Math.min(at + READ_SIZE, blob.size)).arrayBuffer();
        const parts = [];
        for (let pos = 0; pos < buffer.byteLength; pos += SEGMENT_SIZE) {
            parts.push(hasher.add(new Uint8Array(buffer, pos, Math.min(SEGMENT_SIZE, buffer.byteLength - pos))));
        }
        await previous;
        previous = Promise.all(parts);
    }
    await previous;
    return hasher.finish();
}

// Lets go of a buffer's memory now, where the page can (ES2024's transfer), instead of at the
// collector's next pass: received frames and written batches would otherwise pile up in
// Firefox's tab by hundreds of MiB per GiB (bench/transfer/README.md).
function freeBuffer(buffer) {
    try {
        buffer.transfer(0);
    } catch {
        // already detached
    }
}

const canFreeBuffers = () => typeof ArrayBuffer.prototype.transfer === 'function';

// "42% - 31.5 MB/s - 12 s left" from the bytes moved since `startMs`.
function describeProgress(bytes, total, startMs, nowMs) {
    const percent = total > 0 ? Math.floor((bytes / total) * 100) : 100;
    const seconds = (nowMs - startMs) / 1000;
    if (seconds < 0.5 || bytes === 0) {
        return `${percent}%`;
    }
    const rate = bytes / seconds;
    const left = Math.ceil((total - bytes) / rate);
    const mb = rate / 1e6;
    const speed = mb >= 10 ? mb.toFixed(0) : mb.toFixed(1);
    let eta = `${left} s left`;
    if (left >= 3600) {
        eta = `${Math.floor(left / 3600)} h ${Math.floor((left % 3600) / 60)} min left`;
    } else if (left >= 60) {
        eta = `${Math.floor(left / 60)} min ${left % 60} s left`;
    }
    return `${percent}% \u00b7 ${speed} MB/s \u00b7 ${eta}`;
}

// Both directions of one link. `channel` is the dedicated ordered data channel; `store`
// keeps received bytes (reserve/append/finish/discard): it gets them in batches as Blobs, or,
// when it says `writesBytes` and the page can free buffers, as Uint8Arrays it no longer holds
// once append settles, into which each frame is copied and freed as it comes; `digest` as for
// createFileHasher;
// `world`: { now, setTimeout, clearTimeout }, the browser's by default; `events` are the
// views' callbacks:
//   offered({ key, transferId, name, size, type, folder, roomUnknown }) (`roomUnknown`: the
//   store could not tell whether the file fits), progress(direction, key, bytes, total),
//   ended(direction, key, state, code, blob) with state "completed" (sent and verified by
//   the receiver), "ready" (received and verified), "cancelled" or "failed", and `code` one
//   of ENDING_TEXTS' keys or "" (see endingText).
// Sent files are named by the key the page gives `send`; received ones by a key made here
// from this link and the transfer number, so that nothing the peer chooses names an item.
class FastTransfers {
    constructor({ channel, store, digest = sha256, events, limits = {}, world = browserClock() }) {
        this.world = world;
        this.channel = channel;
        this.store = store;
        this.digest = digest;
        this.events = events;
        this.limits = { ...LIMITS, ...limits };
        linkCount += 1;
        this.linkKey = `${RUN_KEY}-${linkCount}`;
        this.closed = false;
        this.nextNumber = 1;
        // Files waiting for their turn to be offered, in the order chosen.
        this.queue = [];
        this.outgoing = new Map();
        this.readBytes = 0;
        this.retryTimer = null;
        this.incoming = new Map();
        // Numbers of files the peer sent us, so a late frame of an ended file is never taken again.
        this.seenIncoming = new Set();
        this.heldBytes = 0;
        this.flushTimer = null;
        this.idleTimer = null;
        // Received files handed to the page, by item key: their store keys, and for those
        // already saved, what the page does when their stored parts go.
        this.delivered = new Map();
        this.turn = 0;
        this.pumping = false;
        channel.binaryType = 'arraybuffer';
        channel.bufferedAmountLowThreshold = LOW_WATER;
        channel.onbufferedamountlow = () => this.pump();
        // The channel closing ends every transfer on it, whoever closed it.
        const onClose = () => this.close('lost');
        if (typeof channel.addEventListener === 'function') {
            channel.addEventListener('close', onClose);
        } else {
            channel.onclose = onClose;
        }
    }

    // ---- Sending

    // Queues a file; a few are offered at a time, the rest wait in order. False once the
    // link is gone.
    send(file, key) {
        if (this.closed) {
            return false;
        }
        this.queue.push({ key, file });
        this.startQueued();
        return true;
    }

    isWaiting(key) {
        return this.queue.some((entry) => entry.key === key);
    }

    startQueued() {
        while (!this.closed && this.queue.length > 0 && this.retryTimer === null
            && this.outgoing.size < this.limits.sendingFiles) {
            this.offer(this.queue.shift());
        }
    }

    offer({ key, file }) {
        if (this.nextNumber > MAX_TRANSFER_NUMBER) {
            this.events.ended('sent', key, 'failed', 'lost', null);
            return;
        }
        const t = {
            number: this.nextNumber,
            key,
            file,
            size: file.size,
            sent: 0,
            readOffset: 0,
            reading: false,
            slices: [],
            slicePos: 0,
            reserved: 0,
            hasher: createFileHasher(this.digest),
            ending: false,
        };
        this.nextNumber += 1;
        this.outgoing.set(t.number, t);
        const offer = {
            type: 'file_offer', transfer: t.number, transferId: key, name: file.name, size: file.size,
            mime: file.type || '',
        };
        if (isFolderInfo(file.folder)) {
            offer.folder = file.folder;
        }
        this.sendText(offer);
        if (t.size > 0) {
            // The item stops saying that it waits.
            this.events.progress('sent', key, 0, t.size);
        }
        this.readAhead();
        this.finishIfSent(t);
    }

    cancelOutgoing(key) {
        const waiting = this.queue.findIndex((entry) => entry.key === key);
        if (waiting >= 0) {
            this.queue.splice(waiting, 1);
            this.events.ended('sent', key, 'cancelled', '', null);
            return;
        }
        const t = this.findOutgoing(key);
        if (t) {
            this.sendText({ type: 'file_cancel', transfer: t.number, side: 'sender' });
            this.endOutgoing(t, 'cancelled');
        }
    }

    findOutgoing(key) {
        for (const t of this.outgoing.values()) {
            if (t.key === key) {
                return t;
            }
        }
        return null;
    }

    // Takes a file off the link and gives back what it had read ahead; false if it was not on.
    removeOutgoing(t) {
        if (this.outgoing.get(t.number) !== t) {
            return false;
        }
        this.outgoing.delete(t.number);
        this.readBytes -= t.reserved;
        t.reserved = 0;
        t.slices = [];
        return true;
    }

    endOutgoing(t, state, code = '') {
        if (!this.removeOutgoing(t)) {
            return;
        }
        this.events.ended('sent', t.key, state, code, null);
        this.startQueued();
        this.readAhead();
    }

    // The receiver had no room for one more file at once: the file waits at the head of the
    // queue, and the queue waits until a file of ours ends or a moment has passed.
    requeue(t) {
        if (!this.removeOutgoing(t)) {
            return;
        }
        this.queue.unshift({ key: t.key, file: t.file });
        this.world.clearTimeout(this.retryTimer);
        this.retryTimer = this.world.setTimeout(() => {
            this.retryTimer = null;
            this.startQueued();
        }, this.limits.retryMs);
        this.readAhead();
    }

    // Reads ahead for the files in flight within one budget for all, the file with the
    // least read ahead first, one read per file at a time.
    readAhead() {
        for (;;) {
            let next = null;
            for (const t of this.outgoing.values()) {
                if (!t.reading && t.readOffset < t.size && (next === null || t.reserved < next.reserved)) {
                    next = t;
                }
            }
            if (next === null) {
                return;
            }
            const length = Math.min(READ_SIZE, next.size - next.readOffset);
            if (this.readBytes + length > this.limits.readBudget && this.readBytes > 0) {
                return;
            }
            this.read(next, length);
        }
    }

    read(t, length) {
        t.reading = true;
        t.reserved += length;
        this.readBytes += length;
        const start = t.readOffset;
        const end = start + length;
        t.file.slice(start, end).arrayBuffer().then((buffer) => {
            t.reading = false;
            if (this.outgoing.get(t.number) !== t) {
                return;
            }
            if (buffer.byteLength !== length) {
                throw new Error('short read');
            }
            t.readOffset = end;
            const parts = [];
            for (let at = 0; at < buffer.byteLength; at += SEGMENT_SIZE) {
                parts.push(t.hasher.add(new Uint8Array(buffer, at, Math.min(SEGMENT_SIZE, buffer.byteLength - at))));
            }
            // A digest this page cannot compute ends the file now, not after all its bytes.
            Promise.all(parts).catch(() => this.failUnverified(t));
            t.slices.push(buffer);
            this.readAhead();
            this.pump();
        }).catch(() => {
            t.reading = false;
            if (this.outgoing.get(t.number) === t) {
                this.sendText({ type: 'file_cancel', transfer: t.number, side: 'sender' });
                this.endOutgoing(t, 'failed', 'unreadable');
            }
        });
    }

    // Sends frames of the files in flight in turn while the channel has room.
    pump() {
        if (this.closed || this.pumping) {
            return;
        }
        this.pumping = true;
        try {
            while (this.channel.readyState === 'open' && this.channel.bufferedAmount < HIGH_WATER) {
                const t = this.nextReady();
                if (!t) {
                    break;
                }
                this.sendFrame(t);
            }
        } catch {
            this.close('lost');
        } finally {
            this.pumping = false;
        }
    }

    nextReady() {
        const list = Array.from(this.outgoing.values());
        for (let i = 0; i < list.length; i += 1) {
            const t = list[(this.turn + i) % list.length];
            if (t.slices.length > 0) {
                this.turn = (this.turn + i + 1) % list.length;
                return t;
            }
        }
        return null;
    }

    sendFrame(t) {
        const slice = t.slices[0];
        const length = Math.min(FRAME_PAYLOAD, slice.byteLength - t.slicePos);
        this.channel.send(encodeFrame(t.number, t.sent, new Uint8Array(slice, t.slicePos, length)));
        t.sent += length;
        t.slicePos += length;
        if (t.slicePos >= slice.byteLength) {
            t.slices.shift();
            t.slicePos = 0;
            t.reserved -= slice.byteLength;
            this.readBytes -= slice.byteLength;
            this.readAhead();
        }
        this.events.progress('sent', t.key, t.sent, t.size);
        this.finishIfSent(t);
    }

    // Every byte is on the channel: the digest follows them, then the receiver confirms.
    finishIfSent(t) {
        if (t.sent < t.size || t.ending) {
            return;
        }
        t.ending = true;
        t.hasher.finish().then((digest) => {
            if (this.outgoing.get(t.number) === t) {
                this.sendText({ type: 'file_end', transfer: t.number, hash: HASH_NAME, digest });
            }
        }, () => this.failUnverified(t));
    }

    failUnverified(t) {
        if (this.outgoing.get(t.number) === t) {
            this.sendText({ type: 'file_cancel', transfer: t.number, side: 'sender' });
            this.endOutgoing(t, 'failed', 'unverified');
        }
    }

    // ---- Receiving

    refuse(number, reason) {
        this.sendText({ type: 'file_failed', transfer: number, reason });
    }

    receiveOffer(message) {
        const number = message.transfer;
        if (this.seenIncoming.has(number)) {
            return;
        }
        if (message.folder !== undefined && !isFolderInfo(message.folder)) {
            this.refuse(number, undefined);
            return;
        }
        if (this.incoming.size >= this.limits.openIncoming) {
            this.refuse(number, 'busy');
            return;
        }
        const storeKey = `${message.transferId}#${this.linkKey}.${number}`;
        // true: it fits; false: it does not; 'unknown': taken on, the free space unknown.
        const room = this.store.reserve ? this.store.reserve(storeKey, message.size) : true;
        if (!room) {
            this.refuse(number, 'storage');
            return;
        }
        this.seenIncoming.add(number);
        const r = {
            number,
            key: `fast-${this.linkKey}-${number}`,
            storeKey,
            size: message.size,
            type: message.mime,
            received: 0,
            // Blob batches gather the frames' payloads; byte batches copy them into `bytes`.
            copies: this.store.writesBytes === true && canFreeBuffers(),
            batch: [],
            bytes: null,
            batchBytes: 0,
            writes: Promise.resolve(),
            storeError: null,
            lastHeard: this.world.now(),
            ending: false,
        };
        this.incoming.set(number, r);
        this.watchIdle();
        this.events.offered({
            key: r.key, transferId: message.transferId, name: message.name, size: message.size, type: message.mime,
            folder: message.folder === undefined ? null : message.folder, roomUnknown: room === 'unknown',
        });
    }

    receiveFrame(buffer) {
        const frame = decodeFrame(buffer);
        if (!frame) {
            return;
        }
        const r = this.incoming.get(frame.transfer);
        if (!r || r.ending) {
            return;
        }
        const length = frame.payload.byteLength;
        if (frame.offset !== r.received || r.received + length > r.size) {
            this.failIncoming(r, 'order');
            return;
        }
        r.lastHeard = this.world.now();
        if (r.copies) {
            if (r.bytes !== null && r.batchBytes + length > r.bytes.length) {
                this.flush(r);
            }
            if (r.bytes === null) {
                r.bytes = new Uint8Array(Math.max(length, Math.min(STORE_BATCH, r.size - r.received)));
            }
            r.bytes.set(frame.payload, r.batchBytes);
            freeBuffer(buffer);
        } else {
            r.batch.push(frame.payload);
        }
        r.received += length;
        r.batchBytes += length;
        this.heldBytes += length;
        if (r.batchBytes >= (r.copies ? r.bytes.length : STORE_BATCH)) {
            this.flush(r);
        }
        if (this.heldBytes > this.limits.heldBytes) {
            this.flushAll();
        } else if (this.heldBytes > 0 && this.flushTimer === null) {
            this.flushTimer = this.world.setTimeout(() => this.flushAll(), this.limits.flushMs);
        }
        this.events.progress('received', r.key, r.received, r.size);
    }

    flushAll() {
        this.world.clearTimeout(this.flushTimer);
        this.flushTimer = null;
        for (const r of this.incoming.values()) {
            this.flush(r);
        }
    }

    flush(r) {
        if (r.batchBytes === 0) {
            return;
        }
        let part;
        if (r.copies) {
            part = r.bytes.subarray(0, r.batchBytes);
            r.bytes = null;
        } else {
            part = new Blob(r.batch);
            r.batch = [];
        }
        this.heldBytes -= r.batchBytes;
        r.batchBytes = 0;
        r.writes = r.writes.then(() => this.store.append(r.storeKey, part)).then(() => {
            if (r.copies) {
                freeBuffer(part.buffer);
            }
        }).catch((e) => {
            // A store that cannot take more ends the file now, not at its end.
            if (!r.storeError) {
                r.storeError = e;
                this.failIncoming(r, 'storage');
            }
        });
    }

    // One timer per link while files arrive: a file the peer stopped sending is discarded.
    watchIdle() {
        if (this.idleTimer !== null || this.closed) {
            return;
        }
        this.idleTimer = this.world.setTimeout(() => {
            this.idleTimer = null;
            const now = this.world.now();
            for (const r of Array.from(this.incoming.values())) {
                if (!r.ending && now - r.lastHeard >= this.limits.idleMs) {
                    this.failIncoming(r, 'idle');
                }
            }
            if (this.incoming.size > 0) {
                this.watchIdle();
            }
        }, Math.max(10, Math.floor(this.limits.idleMs / 4)));
    }

    async receiveEnd(message) {
        const r = this.incoming.get(message.transfer);
        if (!r || r.ending) {
            return;
        }
        r.ending = true;
        if (r.received !== r.size) {
            this.failIncoming(r, 'incomplete');
            return;
        }
        this.flush(r);
        await r.writes;
        if (this.incoming.get(r.number) !== r) {
            return;
        }
        let blob = null;
        let digest = '';
        try {
            blob = await this.store.finish(r.storeKey, r.type);
            // The file as stored must be the file offered, byte for byte.
            if (blob.size !== r.size) {
                throw new Error('stored size differs');
            }
            digest = await digestOfBlob(blob, this.digest);
        } catch (e) {
            this.failIncoming(r, e instanceof DigestError ? 'unverified' : 'storage');
            return;
        }
        if (this.incoming.get(r.number) !== r) {
            return;
        }
        if (digest !== message.digest) {
            this.failIncoming(r, 'damaged');
            return;
        }
        this.incoming.delete(r.number);
        this.delivered.set(r.key, { storeKey: r.storeKey, release: null });
        this.sendText({ type: 'file_received', transfer: r.number });
        this.events.ended('received', r.key, 'ready', '', blob);
    }

    cancelIncoming(key) {
        for (const r of this.incoming.values()) {
            if (r.key === key) {
                this.dropIncoming(r, 'cancelled', '');
                this.sendText({ type: 'file_cancel', transfer: r.number, side: 'receiver' });
                return;
            }
        }
    }

    failIncoming(r, code) {
        if (this.incoming.get(r.number) === r) {
            this.dropIncoming(r, 'failed', code);
            this.sendText({ type: 'file_failed', transfer: r.number });
        }
    }

    dropIncoming(r, state, code) {
        this.incoming.delete(r.number);
        this.heldBytes -= r.batchBytes;
        r.batch = [];
        r.bytes = null;
        r.batchBytes = 0;
        // Partial data goes once every write queued for it has settled.
        r.writes.then(() => this.store.discard(r.storeKey)).catch(() => {});
        this.events.ended('received', r.key, state, code, null);
    }

    // The page saved a received file where the person keeps files: its stored parts are
    // kept while this link lives (Download works again) and go when it ends, after
    // `release` has let go of the file's blob.
    saved(key, release) {
        const file = this.delivered.get(key);
        if (!file) {
            return;
        }
        file.release = release;
        if (this.closed) {
            this.releaseSaved(key, file);
        }
    }

    releaseSaved(key, file) {
        this.delivered.delete(key);
        try {
            file.release();
        } finally {
            this.store.discard(file.storeKey).catch(() => {});
        }
    }

    // ---- Messages in

    handleMessage(data) {
        if (this.closed) {
            return;
        }
        if (typeof data !== 'string') {
            this.receiveFrame(data);
            return;
        }
        const message = parseMessage(data);
        if (!message) {
            return;
        }
        const t = this.outgoing.get(message.transfer);
        const r = this.incoming.get(message.transfer);
        if (r && message.type !== 'file_offer') {
            r.lastHeard = this.world.now();
        }
        switch (message.type) {
            case 'file_offer':
                this.receiveOffer(message);
                break;
            case 'file_end':
                this.receiveEnd(message).catch(() => {});
                break;
            case 'file_cancel':
                if (message.side === 'sender') {
                    if (r) {
                        this.dropIncoming(r, 'cancelled', '');
                    }
                } else if (t) {
                    this.endOutgoing(t, 'cancelled', 'peer-cancelled');
                }
                break;
            case 'file_received':
                if (t && t.ending) {
                    this.endOutgoing(t, 'completed');
                }
                break;
            case 'file_failed':
                if (t && message.reason === 'busy') {
                    this.requeue(t);
                } else if (t) {
                    this.endOutgoing(t, 'failed', message.reason === 'storage' ? 'no-room' : 'peer-failed');
                }
                break;
            default:
                break;
        }
        this.pump();
    }

    sendText(message) {
        if (this.channel.readyState !== 'open') {
            return;
        }
        try {
            this.channel.send(JSON.stringify(message));
        } catch {
            this.close('lost');
        }
    }

    // The link or its channel is gone: whatever is in flight or waiting ends failed,
    // partial data is dropped, and saved files let go of their stored parts.
    close(code = 'lost') {
        if (this.closed) {
            return;
        }
        this.closed = true;
        this.channel.onbufferedamountlow = null;
        for (const timer of [this.flushTimer, this.idleTimer, this.retryTimer]) {
            this.world.clearTimeout(timer);
        }
        this.flushTimer = null;
        this.idleTimer = null;
        this.retryTimer = null;
        for (const { key } of this.queue.splice(0)) {
            this.events.ended('sent', key, 'failed', code, null);
        }
        for (const t of Array.from(this.outgoing.values())) {
            this.removeOutgoing(t);
            this.events.ended('sent', t.key, 'failed', code, null);
        }
        for (const r of Array.from(this.incoming.values())) {
            this.dropIncoming(r, 'failed', code);
        }
        for (const [key, file] of Array.from(this.delivered)) {
            if (file.release) {
                this.releaseSaved(key, file);
            }
        }
    }
}

export {
    PROTOCOL, CHANNEL_LABEL, CHANNEL_ID, HEADER_SIZE, FRAME_PAYLOAD, MAX_FRAME, SEGMENT_SIZE,
    HIGH_WATER, LOW_WATER, STORE_BATCH, HASH_NAME, DAMAGED_TEXT, LIMITS, ENDING_TEXTS, FOLDER_FORMAT,
    isFolderInfo, encodeFrame, decodeFrame, parseMessage, createFileHasher, digestOfBlob, describeProgress, endingText,
    browserClock, DigestError, FastTransfers,
};

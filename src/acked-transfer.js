// The acknowledged file protocol, which every peer speaks: "file_metadata" on the control
// channel, then one chunk at a time on "dataChannel", each answered by "chunk-ack", with a
// chunk size that doubles or halves by how soon the acknowledgement came. No DOM: the page
// hands in its channels and callbacks for the views.

import { browserClock } from './transfer.js';

const MIN_CHUNK_SIZE = 16 * 1024;
const MAX_CHUNK_SIZE = 256 * 1024;
const ACK_POLL_INTERVAL_MS = 50;
const FAST_ACK_MS = 100;
const SLOW_ACK_MS = 500;

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isFileInfo(info) {
    return isPlainObject(info) && typeof info.name === 'string' && Number.isSafeInteger(info.size)
        && info.size >= 0 && typeof info.type === 'string';
}

// `link`: controlOpen(), dataOpen(), sendControl(message), sendData(buffer).
// `world`: { now, setTimeout, clearTimeout }, the browser's by default.
// `events`: offered({ key, transferId, name, size, type }), progress(direction, key, bytes, total),
//   ended(direction, key, state, code, blob) with state "completed" (every byte sent),
//   "ready" (received, with its blob) or "cancelled", and code "lost" when the link's end
//   cut the transfer off, "" otherwise. Sent files are named by the transferId the page
//   gives `send`; received ones by a key made here from the link and the peer's transferId.
class AckedTransfers {
    constructor({ link, events, world = browserClock() }) {
        this.world = world;
        this.link = link;
        this.events = events;
        this.activeTransfers = new Map();
        this.incomingFiles = new Map();
        // Outgoing transfers in announcement order; only the first one sends bytes, since
        // chunks carry no identifier and the receiver fills files in that order.
        this.sendQueue = [];
        // Counts the links: a received file's key names the link it came on.
        this.linkSerial = 1;
    }

    receivedKey(transferId) {
        return `acked-${this.linkSerial}-${transferId}`;
    }

    // ---- Sending

    send(file, transferId) {
        const fileInfo = { name: file.name, size: file.size, type: file.type, transferId: transferId };
        const record = {
            status: 'sending',
            ackReceived: true,
            currentChunkSize: MIN_CHUNK_SIZE,
            lastAckTime: this.world.now(),
            file: file,
            offset: 0,
            // The slice being read or held: [readStart, readEnd) of the file.
            reader: null,
            readStart: 0,
            readEnd: 0,
            readBuffer: null,
            sendWhenRead: false,
            timer: null,
            lastSendTime: 0,
            cancelPending: false,
        };
        this.activeTransfers.set(transferId, record);
        try {
            this.link.sendControl({ type: 'file_metadata', fileInfo: fileInfo, transferId: transferId });
        } catch {
            this.cancel(transferId);
            return;
        }
        if (file.size === 0) {
            // Nothing to send: announcing it is the whole transfer.
            this.activeTransfers.delete(transferId);
            this.events.ended('sent', transferId, 'completed', '', null);
            return;
        }
        this.sendQueue.push(transferId);
        if (this.sendQueue.length === 1) {
            this.startTransfer(transferId);
        }
    }

    startTransfer(transferId) {
        const record = this.activeTransfers.get(transferId);
        record.lastAckTime = this.world.now();
        this.sendNextChunk(transferId);
    }

    discardRead(record) {
        record.reader = null;
        record.readBuffer = null;
        record.sendWhenRead = false;
    }

    // Removes a finished or cancelled transfer and lets the next queued file send.
    finishTransfer(transferId) {
        const record = this.activeTransfers.get(transferId);
        if (record) {
            this.world.clearTimeout(record.timer);
            this.discardRead(record);
        }
        this.activeTransfers.delete(transferId);
        const position = this.sendQueue.indexOf(transferId);
        if (position >= 0) {
            this.sendQueue.splice(position, 1);
        }
        if (position === 0 && this.sendQueue.length > 0) {
            this.startTransfer(this.sendQueue[0]);
        }
    }

    readSlice(transferId, record, start, size) {
        const read = {};
        record.reader = read;
        record.readStart = start;
        record.readEnd = Math.min(start + size, record.file.size);
        record.readBuffer = null;
        record.file.slice(record.readStart, record.readEnd).arrayBuffer().then((buffer) => {
            if (record.reader === read) {
                record.readBuffer = buffer;
                this.onSliceRead(transferId, record);
            }
        }, () => {
            if (record.reader === read) {
                const waiting = record.sendWhenRead;
                this.discardRead(record);
                this.cancel(transferId);
                if (waiting) {
                    this.sendNextChunk(transferId);
                }
            }
        });
    }

    sendNextChunk(transferId) {
        const record = this.activeTransfers.get(transferId);
        if (!record) {
            return;
        }
        this.world.clearTimeout(record.timer);
        record.timer = null;
        if (!record.ackReceived) {
            record.timer = this.world.setTimeout(() => this.sendNextChunk(transferId), ACK_POLL_INTERVAL_MS);
            return;
        }
        if (record.status === 'cancelled') {
            this.finishTransfer(transferId);
            return;
        }
        const elapsed = this.world.now() - record.lastAckTime;
        if (elapsed < FAST_ACK_MS) {
            record.currentChunkSize = Math.min(record.currentChunkSize * 2, MAX_CHUNK_SIZE);
        } else if (elapsed > SLOW_ACK_MS) {
            record.currentChunkSize = Math.max(record.currentChunkSize / 2, MIN_CHUNK_SIZE);
        }
        // The slice read ahead while waiting serves when the rule chose the same one.
        const end = Math.min(record.offset + record.currentChunkSize, record.file.size);
        if (record.reader && record.readStart === record.offset && record.readEnd === end) {
            if (record.readBuffer) {
                this.transmitSlice(transferId, record);
            } else {
                record.sendWhenRead = true;
            }
            return;
        }
        this.discardRead(record);
        record.sendWhenRead = true;
        this.readSlice(transferId, record, record.offset, record.currentChunkSize);
    }

    onSliceRead(transferId, record) {
        if (!record.sendWhenRead) {
            return;
        }
        if (record.status === 'cancelled') {
            this.finishTransfer(transferId);
            return;
        }
        this.transmitSlice(transferId, record);
    }

    transmitSlice(transferId, record) {
        const buffer = record.readBuffer;
        this.discardRead(record);
        if (!this.link.dataOpen()) {
            return;
        }
        try {
            this.link.sendData(buffer);
            record.lastSendTime = this.world.now();
            record.offset += buffer.byteLength;
            record.ackReceived = false;
            this.events.progress('sent', transferId, record.offset, record.file.size);
        } catch {
            this.cancel(transferId);
            this.sendNextChunk(transferId);
            return;
        }
        if (record.offset < record.file.size) {
            // Read the next slice while the acknowledgement travels, at the size the rule
            // picks when it comes back in time; one slice is held at the most.
            this.readSlice(transferId, record, record.offset, Math.min(record.currentChunkSize * 2, MAX_CHUNK_SIZE));
            this.sendNextChunk(transferId);
        } else {
            this.events.ended('sent', transferId, 'completed', '', null);
            this.finishTransfer(transferId);
        }
    }

    sendFileCancel(transferId) {
        if (this.link.controlOpen()) {
            try {
                this.link.sendControl({ type: 'file_cancel', transferId: transferId });
            } catch {
                // the link is going down; its end cancels the other side too
            }
        }
    }

    cancel(transferId) {
        const record = this.activeTransfers.get(transferId);
        if (!record || record.status === 'cancelled') {
            return;
        }
        record.status = 'cancelled';
        if (record.ackReceived) {
            this.sendFileCancel(transferId);
        } else {
            // A chunk is still on its way; the receiver gives it to the first unfinished
            // file, so it must be taken by this one before the cancel goes out.
            record.cancelPending = true;
        }
        this.events.ended('sent', transferId, 'cancelled', '', null);
        if (this.sendQueue[0] !== transferId) {
            this.finishTransfer(transferId);
        }
    }

    receiveAck(transferId) {
        const record = typeof transferId === 'string' ? this.activeTransfers.get(transferId) : undefined;
        if (!record) {
            return;
        }
        record.lastAckTime = this.world.now();
        record.ackReceived = true;
        if (record.cancelPending) {
            record.cancelPending = false;
            this.sendFileCancel(transferId);
        }
        // An acknowledgement later than one polling interval after its chunk goes on at once
        // instead of at the next poll; chunks still leave at most one per interval.
        if (record.timer !== null && record.lastAckTime - record.lastSendTime >= ACK_POLL_INTERVAL_MS) {
            this.sendNextChunk(transferId);
        }
    }

    // ---- Receiving

    receiveAnnouncement(transferId, fileInfo) {
        const key = this.receivedKey(transferId);
        const metadata = { name: fileInfo.name, size: fileInfo.size, type: fileInfo.type, transferId, key };
        if (this.incomingFiles.has(transferId)) {
            this.incomingFiles.delete(transferId);
            this.events.ended('received', key, 'cancelled', '', null);
        }
        this.events.offered(metadata);
        if (metadata.size === 0) {
            this.events.ended('received', key, 'ready', '', new Blob([], { type: metadata.type }));
            return;
        }
        this.incomingFiles.set(transferId, { metadata: metadata, chunks: [], receivedSize: 0 });
    }

    handleData(data) {
        // An empty message adds nothing, and acknowledging it would pace the wrong file.
        if (!(data instanceof ArrayBuffer) || data.byteLength === 0) {
            return;
        }
        let transferId = null;
        let record = null;
        for (const [id, candidate] of this.incomingFiles) {
            if (candidate.receivedSize < candidate.metadata.size) {
                transferId = id;
                record = candidate;
                break;
            }
        }
        if (!record) {
            return;
        }
        record.chunks.push(data);
        record.receivedSize += data.byteLength;
        this.events.progress('received', record.metadata.key, record.receivedSize, record.metadata.size);
        if (this.link.controlOpen()) {
            this.link.sendControl({ type: 'chunk-ack', transferId: transferId });
        }
        if (record.receivedSize >= record.metadata.size) {
            const blob = new Blob(record.chunks, { type: record.metadata.type });
            this.incomingFiles.delete(transferId);
            this.events.ended('received', record.metadata.key, 'ready', '', blob);
        }
    }

    // A cancel names a file still arriving; one about a file that ended is ignored.
    receiveCancel(transferId) {
        const record = this.incomingFiles.get(transferId);
        if (record) {
            this.incomingFiles.delete(transferId);
            this.events.ended('received', record.metadata.key, 'cancelled', '', null);
        }
    }

    // A control message of this protocol, already parsed; false when it is not one.
    handleControl(message) {
        switch (message.type) {
            case 'file_metadata':
                if (typeof message.transferId === 'string' && isFileInfo(message.fileInfo)) {
                    this.receiveAnnouncement(message.transferId, message.fileInfo);
                }
                return true;
            case 'chunk-ack':
                this.receiveAck(message.transferId);
                return true;
            case 'file_cancel':
                if (typeof message.transferId === 'string') {
                    this.receiveCancel(message.transferId);
                }
                return true;
            default:
                return false;
        }
    }

    // The link ended: outgoing transfers stop and unfinished incoming files are dropped,
    // both shown cancelled; what comes next belongs to the next link.
    drop() {
        for (const [transferId, record] of this.activeTransfers) {
            this.world.clearTimeout(record.timer);
            record.status = 'cancelled';
            this.discardRead(record);
            this.events.ended('sent', transferId, 'cancelled', 'lost', null);
        }
        this.activeTransfers.clear();
        this.sendQueue.length = 0;
        for (const record of this.incomingFiles.values()) {
            this.events.ended('received', record.metadata.key, 'cancelled', 'lost', null);
        }
        this.incomingFiles.clear();
        this.linkSerial += 1;
    }
}

export { MIN_CHUNK_SIZE, MAX_CHUNK_SIZE, AckedTransfers, isPlainObject };

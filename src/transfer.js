// File transfer engine between two pages of ours: framing, flow control, hashing, and the
// state of every transfer in flight. No DOM: the page hands in a channel, a store for
// received bytes and callbacks for the views (see docs/fast-transfer.md for the wire format).
'use strict';

(function (root) {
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
    const READ_AHEAD = 3;
    // The channel is kept between these two marks: full enough to never run dry, far below
    // the webview's 16 MiB limit at which a send closes the channel.
    const HIGH_WATER = 4 * 1024 * 1024;
    const LOW_WATER = 1024 * 1024;
    // Received bytes go to the store in batches of this size.
    const STORE_BATCH = 4 * 1024 * 1024;
    const MAX_TRANSFER_NUMBER = 0xffffffff;
    const HASH_NAME = 'sha256-1mib-list';
    const HEX64 = /^[0-9a-f]{64}$/;

    const DAMAGED_TEXT = 'The received file was damaged and has been discarded.';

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

    // The file's digest: SHA-256 over the SHA-256 digests of its 1 MiB segments, in order.
    // `digest(bytes)` is the platform's SHA-256 (crypto.subtle), which runs off the page thread.
    function createFileHasher(digest) {
        const segments = [];
        return {
            add(bytes) {
                segments.push(digest(bytes));
            },
            async finish() {
                const parts = await Promise.all(segments);
                const joined = new Uint8Array(parts.length * 32);
                parts.forEach((part, i) => joined.set(new Uint8Array(part), i * 32));
                return toHex(await digest(joined));
            },
        };
    }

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
    // keeps received bytes (append/finish/discard); `events` are the views' callbacks:
    //   offered(fileInfo), progress(direction, transferId, bytes, total),
    //   ended(direction, transferId, state, text, blob) with state "completed" (sent and
    //   verified by the receiver), "ready" (received and verified), "cancelled" or "failed".
    class FastTransfers {
        constructor({ channel, store, digest, events }) {
            this.channel = channel;
            this.store = store;
            this.digest = digest;
            this.events = events;
            this.closed = false;
            this.nextNumber = 1;
            this.outgoing = new Map();
            this.incoming = new Map();
            // Numbers the peer has used, so a late frame of an ended file is never taken again.
            this.seenIncoming = new Set();
            this.turn = 0;
            this.pumping = false;
            channel.binaryType = 'arraybuffer';
            channel.bufferedAmountLowThreshold = LOW_WATER;
            channel.onbufferedamountlow = () => this.pump();
        }

        // ---- Sending

        send(file, transferId) {
            if (this.closed || this.nextNumber > MAX_TRANSFER_NUMBER) {
                return false;
            }
            const t = {
                number: this.nextNumber,
                transferId,
                file,
                size: file.size,
                sent: 0,
                readOffset: 0,
                reading: false,
                slices: [],
                slicePos: 0,
                hasher: createFileHasher(this.digest),
                ending: false,
            };
            this.nextNumber += 1;
            this.outgoing.set(t.number, t);
            this.sendText({
                type: 'file_offer', transfer: t.number, transferId, name: file.name, size: file.size,
                mime: file.type || '',
            });
            this.readAhead(t);
            this.finishIfSent(t);
            return true;
        }

        cancelOutgoing(transferId) {
            const t = this.findOutgoing(transferId);
            if (t) {
                this.endOutgoing(t, 'cancelled');
                this.sendText({ type: 'file_cancel', transfer: t.number, side: 'sender' });
            }
        }

        findOutgoing(transferId) {
            for (const t of this.outgoing.values()) {
                if (t.transferId === transferId) {
                    return t;
                }
            }
            return null;
        }

        endOutgoing(t, state, text = '') {
            if (this.outgoing.get(t.number) !== t) {
                return;
            }
            this.outgoing.delete(t.number);
            t.slices = [];
            this.events.ended('sent', t.transferId, state, text, null);
        }

        readAhead(t) {
            if (t.reading || t.slices.length >= READ_AHEAD || t.readOffset >= t.size
                || this.outgoing.get(t.number) !== t) {
                return;
            }
            t.reading = true;
            const start = t.readOffset;
            const end = Math.min(start + READ_SIZE, t.size);
            t.file.slice(start, end).arrayBuffer().then((buffer) => {
                t.reading = false;
                if (this.outgoing.get(t.number) !== t) {
                    return;
                }
                if (buffer.byteLength !== end - start) {
                    throw new Error('short read');
                }
                t.readOffset = end;
                for (let at = 0; at < buffer.byteLength; at += SEGMENT_SIZE) {
                    t.hasher.add(new Uint8Array(buffer, at, Math.min(SEGMENT_SIZE, buffer.byteLength - at)));
                }
                t.slices.push(buffer);
                this.readAhead(t);
                this.pump();
            }).catch(() => {
                t.reading = false;
                if (this.outgoing.get(t.number) === t) {
                    this.endOutgoing(t, 'failed', 'The file could not be read.');
                    this.sendText({ type: 'file_cancel', transfer: t.number, side: 'sender' });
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
                this.close('The connection was lost.');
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
                this.readAhead(t);
            }
            this.events.progress('sent', t.transferId, t.sent, t.size);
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
            });
        }

        // ---- Receiving

        receiveOffer(message) {
            if (this.seenIncoming.has(message.transfer)) {
                return;
            }
            this.seenIncoming.add(message.transfer);
            const r = {
                number: message.transfer,
                transferId: message.transferId,
                info: { name: message.name, size: message.size, type: message.mime, transferId: message.transferId },
                key: `${message.transferId}#${message.transfer}`,
                received: 0,
                segment: new Uint8Array(Math.min(SEGMENT_SIZE, message.size)),
                segmentFill: 0,
                hasher: createFileHasher(this.digest),
                batch: [],
                batchBytes: 0,
                writes: Promise.resolve(),
                storeError: null,
            };
            this.incoming.set(r.number, r);
            this.events.offered(r.info);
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
            if (frame.offset !== r.received || r.received + length > r.info.size) {
                this.failIncoming(r, 'The file arrived out of order and has been discarded.');
                return;
            }
            this.addToSegments(r, frame.payload);
            r.received += length;
            r.batch.push(frame.payload);
            r.batchBytes += length;
            if (r.batchBytes >= STORE_BATCH) {
                this.flush(r);
            }
            this.events.progress('received', r.transferId, r.received, r.info.size);
        }

        addToSegments(r, payload) {
            let pos = 0;
            while (pos < payload.byteLength) {
                const take = Math.min(payload.byteLength - pos, r.segment.byteLength - r.segmentFill);
                r.segment.set(payload.subarray(pos, pos + take), r.segmentFill);
                r.segmentFill += take;
                pos += take;
                if (r.segmentFill === r.segment.byteLength) {
                    r.hasher.add(r.segment);
                    const left = r.info.size - (r.received + pos);
                    r.segment = new Uint8Array(Math.min(SEGMENT_SIZE, Math.max(left, 0)));
                    r.segmentFill = 0;
                }
            }
        }

        flush(r) {
            if (r.batchBytes === 0) {
                return;
            }
            const blob = new Blob(r.batch);
            r.batch = [];
            r.batchBytes = 0;
            r.writes = r.writes.then(() => this.store.append(r.key, blob)).catch((e) => {
                r.storeError = r.storeError || e;
            });
        }

        async receiveEnd(message) {
            const r = this.incoming.get(message.transfer);
            if (!r || r.ending) {
                return;
            }
            r.ending = true;
            if (r.received !== r.info.size) {
                this.failIncoming(r, 'The file arrived incomplete and has been discarded.');
                return;
            }
            this.flush(r);
            await r.writes;
            const digest = await r.hasher.finish();
            if (this.incoming.get(r.number) !== r) {
                return;
            }
            if (r.storeError) {
                this.failIncoming(r, 'The file could not be stored on this device.');
                return;
            }
            if (digest !== message.digest) {
                this.failIncoming(r, DAMAGED_TEXT);
                return;
            }
            let blob = null;
            try {
                blob = await this.store.finish(r.key, r.info.type);
            } catch {
                this.failIncoming(r, 'The file could not be stored on this device.');
                return;
            }
            if (this.incoming.get(r.number) !== r) {
                return;
            }
            this.incoming.delete(r.number);
            this.sendText({ type: 'file_received', transfer: r.number });
            this.events.ended('received', r.transferId, 'ready', '', blob);
        }

        cancelIncoming(transferId) {
            for (const r of this.incoming.values()) {
                if (r.transferId === transferId) {
                    this.dropIncoming(r, 'cancelled', '');
                    this.sendText({ type: 'file_cancel', transfer: r.number, side: 'receiver' });
                    return;
                }
            }
        }

        failIncoming(r, text) {
            if (this.incoming.get(r.number) === r) {
                this.dropIncoming(r, 'failed', text);
                this.sendText({ type: 'file_failed', transfer: r.number });
            }
        }

        dropIncoming(r, state, text) {
            this.incoming.delete(r.number);
            r.batch = [];
            r.segment = null;
            // Partial data goes once every write queued for it has settled.
            r.writes.then(() => this.store.discard(r.key)).catch(() => {});
            this.events.ended('received', r.transferId, state, text, null);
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
            switch (message.type) {
                case 'file_offer':
                    this.receiveOffer(message);
                    break;
                case 'file_end':
                    this.receiveEnd(message).catch(() => {});
                    break;
                case 'file_cancel':
                    if (message.side === 'sender') {
                        const r = this.incoming.get(message.transfer);
                        if (r) {
                            this.dropIncoming(r, 'cancelled', '');
                        }
                    } else if (t) {
                        this.endOutgoing(t, 'cancelled', 'Cancelled by the other side.');
                    }
                    break;
                case 'file_received':
                    if (t && t.ending) {
                        this.endOutgoing(t, 'completed');
                    }
                    break;
                case 'file_failed':
                    if (t) {
                        this.endOutgoing(t, 'failed', 'The other side could not verify or store the file.');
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
                this.close('The connection was lost.');
            }
        }

        // The link is gone: whatever is in flight ends failed, partial data is dropped.
        close(text = 'The connection was lost.') {
            if (this.closed) {
                return;
            }
            this.closed = true;
            this.channel.onbufferedamountlow = null;
            for (const t of Array.from(this.outgoing.values())) {
                this.endOutgoing(t, 'failed', text);
            }
            for (const r of Array.from(this.incoming.values())) {
                this.dropIncoming(r, 'failed', text);
            }
        }
    }

    root.DropwaveTransfer = Object.freeze({
        PROTOCOL, CHANNEL_LABEL, CHANNEL_ID, HEADER_SIZE, FRAME_PAYLOAD, MAX_FRAME, SEGMENT_SIZE,
        HIGH_WATER, LOW_WATER, STORE_BATCH, HASH_NAME, DAMAGED_TEXT,
        encodeFrame, decodeFrame, parseMessage, createFileHasher, describeProgress, FastTransfers,
    });
}(globalThis));

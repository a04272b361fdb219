// How a file picks its way, and the one interface every transfer engine is reached by.
//
// The engines: "direct" (host to host, for files the host handed out a token for), "fast"
// (the page's framed protocol on its own channel) and "acked" (the acknowledged protocol
// every peer speaks). A file goes direct when both hosts are connected on the direct path
// and the host knows the file, else fast when the peer announced it, else acked. A folder
// goes as one stream to a peer that announced folders, else as its files one by one.
//
// Each engine is wrapped in one shape (see the makers below):
//   send(id, source)        starts sending `source` (a Blob, or a folder's stream) as
//                           `id`, the item's key and the transferId on the wire; answers
//                           'started', 'queued' (it waits for the files before it) or
//                           'refused' (the link is gone)
//   cancel(record)          stops a transfer either way
//   save(record)            saves a received file where the person keeps files; a
//                           promise, rejected with the reason when it could not start
//   saved(record, release)  the save was done: the engine may let go of what it stored
//
// A record is what the router knows of one transfer, whichever way it goes:
//   { id, direction: 'sent' | 'received', engine: 'direct' | 'fast' | 'acked', name,
//     size, type, transferId, folder, group, roomUnknown, url }
// `url` names a received file once it is ready: the blob's URL, or the host's save key.
//
// The router's events, one shape for all three engines:
//   sending(record, how)      a sent item starts: how is 'started' or 'queued'
//   offered(record)           the peer offers a file
//   progress(record, bytes, total)
//   ended(record, state, code) state 'completed' (sent and taken), 'ready' (received and
//                             verified; record.url is set), 'cancelled' or 'failed'; code
//                             is an ending code (see endingText) or ''

import { PROTOCOL as FOLDER_PROTOCOL, isFolderBlob } from './folder-stream.js';
import { PROTOCOL as FAST_PROTOCOL } from './transfer.js';

// What the choice can answer.
const DIRECT = 'direct';
const FAST = 'fast';
const ACKED = 'acked';
const WAIT = 'wait';
const LINK = 'link';
// A folder that goes as its files, one transfer each, by the engine named after the dash.
const FAST_FILES = 'fast-files';
const ACKED_FILES = 'acked-files';
// A folder chosen for the direct path alone, which went down first: the page has none of its files.
const NONE = 'none';

// The kinds of source: a Blob or File of the page ('blob'); a file the host handed out a
// token for ('host-file'); a file just chosen in the host's chooser whose token may still
// come ('host-chosen'); a folder whose files the page holds ('folder'); a folder that only
// the host can read ('host-folder').
const FOLDER_KINDS = ['folder', 'host-folder'];

// First step, before the link's engines: direct, wait, or LINK (the page's own protocols).
// `announced.direct`: 'deciding', 'up' or 'down'; `announced.folders`: the peer takes folders.
function directStep(announced, kind) {
    if (FOLDER_KINDS.includes(kind) && !announced.folders) {
        return LINK;
    }
    if (announced.direct === 'deciding') {
        return WAIT;
    }
    if (announced.direct !== 'up') {
        return LINK;
    }
    if (kind === 'host-file' || kind === 'host-folder') {
        return DIRECT;
    }
    return kind === 'host-chosen' ? WAIT : LINK;
}

// Second step, once the link knows whether the peer speaks the fast protocol
// (`announced.fast`: 'yes', 'no', or 'unknown' during the grace time after the link opened).
function linkStep(announced, kind) {
    if (announced.fast === 'unknown') {
        return WAIT;
    }
    const engine = announced.fast === 'yes' ? FAST : ACKED;
    if (!FOLDER_KINDS.includes(kind)) {
        return engine;
    }
    if (kind === 'folder' && engine === FAST && announced.folders) {
        return FAST;
    }
    if (kind === 'host-folder') {
        return NONE;
    }
    return engine === FAST ? FAST_FILES : ACKED_FILES;
}

// The whole choice for one source, as the two steps make it.
function chooseEngine(announced, kind) {
    const first = directStep(announced, kind);
    return first === LINK ? linkStep(announced, kind) : first;
}

// ---- The engines in one shape

function directEngine(direct) {
    return {
        name: DIRECT,
        send(id, source) {
            direct.send(source.token, source.file, id);
            return 'started';
        },
        cancel(record) {
            direct.cancel(record.direction === 'sent' ? 'outgoing' : 'incoming', record.id);
        },
        save: (record) => Promise.resolve(direct.save(record.url)),
        saved() {},
    };
}

// `saveBlob(record)`: the page's way to save a blob it holds (a promise).
function fastEngine(fast, saveBlob) {
    return {
        name: FAST,
        send(id, source) {
            if (!fast.send(source.file, id)) {
                return 'refused';
            }
            return fast.isWaiting(id) ? 'queued' : 'started';
        },
        cancel(record) {
            if (record.direction === 'sent') {
                fast.cancelOutgoing(record.id);
            } else {
                fast.cancelIncoming(record.id);
            }
        },
        save: (record) => saveBlob(record),
        saved(record, release) {
            fast.saved(record.id, release);
        },
    };
}

function ackedEngine(acked, saveBlob) {
    return {
        name: ACKED,
        send(id, source) {
            acked.send(source.file, id);
            // This protocol sends one file at a time.
            const queue = acked.sendQueue;
            return queue.includes(id) && queue[0] !== id ? 'queued' : 'started';
        },
        cancel(record) {
            // A receiver of this protocol has no cancel of its own.
            if (record.direction === 'sent') {
                acked.cancel(record.id);
            }
        },
        save: (record) => saveBlob(record),
        saved() {},
    };
}

// ---- The router

// `direct`: the page's DirectTransfers; `link()`: the current PeerLink or null;
// `newId()`: a fresh transferId; `saveBlob(record)`: saves a received blob (a promise);
// `urlOf(blob)`: a URL for a received blob; `events`: as above.
class TransferRouter {
    constructor({ direct, link, newId, saveBlob, urlOf = (blob) => URL.createObjectURL(blob), events }) {
        this.direct = direct;
        this.directWay = directEngine(direct);
        this.link = link;
        this.newId = newId;
        this.saveBlob = saveBlob;
        this.urlOf = urlOf;
        this.events = events;
        // Every transfer by its id (sent ids and received keys never meet: the engines
        // name received files with a prefix of their own).
        this.records = new Map();
        // Files waiting for the direct path's decision, in the order chosen.
        this.waiting = [];
        // The shape of each link's engines, made once per engine.
        this.shapes = new WeakMap();
    }

    // The link's engine of this name, in the one shape.
    engineOf(name, link = this.link()) {
        const engine = name === DIRECT ? null : (name === FAST ? link.fast : link.acked);
        if (engine === null) {
            return this.directWay;
        }
        if (!this.shapes.has(engine)) {
            this.shapes.set(engine, name === FAST ? fastEngine(engine, this.saveBlob) : ackedEngine(engine, this.saveBlob));
        }
        return this.shapes.get(engine);
    }

    // ---- Sending

    // A file or folder to send: it waits while the direct path decides, then goes direct or
    // to the link, which waits for the peer's protocols and hands it back (startOnLink).
    send(file) {
        if (this.link()) {
            this.waiting.push(file);
            this.startWaiting();
        }
    }

    // The direct path's decision changed, or a token came: waiting files go on.
    startWaiting() {
        let link = this.link();
        while (this.waiting.length > 0 && link) {
            const next = this.waiting[0];
            const folders = link.peerSpeaks(FOLDER_PROTOCOL);
            const folder = isFolderBlob(next);
            const announced = { direct: this.direct.phase, folders };
            let kind = folder ? 'folder' : 'blob';
            let token = null;
            if (announced.direct === 'up' && (!folder || folders)) {
                const found = this.direct.tokenOf(next);
                if (found === 'wait') {
                    kind = 'host-chosen';
                } else if (found) {
                    token = found.token;
                    kind = folder ? 'host-folder' : 'host-file';
                }
            }
            const step = directStep(announced, kind);
            if (step === WAIT) {
                return;
            }
            const file = this.waiting.shift();
            if (step === DIRECT) {
                this.start(this.directWay, { file, token });
            } else {
                link.sendFile(file);
            }
            link = this.link();
        }
    }

    // The link chose the protocol of a file (`protocol`: the fast one's name, or "acked").
    startOnLink(file, protocol) {
        const link = this.link();
        const folder = isFolderBlob(file);
        const announced = { fast: protocol === FAST_PROTOCOL ? 'yes' : 'no', folders: link.peerSpeaks(FOLDER_PROTOCOL) };
        const kind = folder && file.entries.length === 0 && file.folder.files > 0 ? 'host-folder' : (folder ? 'folder' : 'blob');
        const step = linkStep(announced, kind);
        if (step === FAST || step === ACKED) {
            this.start(this.engineOf(step, link), { file: folder ? file.blob() : file });
        } else if (step === NONE) {
            const record = this.addRecord(this.newId(), 'sent', null, file);
            this.events.sending(record, 'started');
            this.endRecord(record, 'failed', 'lost');
        } else {
            const engine = this.engineOf(step === FAST_FILES ? FAST : ACKED, link);
            for (const entry of file.entries) {
                if (entry.file) {
                    this.start(engine, { file: entry.file });
                }
            }
        }
    }

    // Sends by one engine: the item exists before the engine can report on it. The id.
    start(engine, source) {
        const id = this.newId();
        const record = this.addRecord(id, 'sent', engine, source.file);
        this.events.sending(record, 'started');
        const how = engine.send(id, source);
        if (how === 'refused') {
            this.endRecord(record, 'cancelled', '');
        } else if (how === 'queued' && this.records.get(id) === record) {
            this.events.sending(record, 'queued');
        }
        return id;
    }

    addRecord(id, direction, engine, info) {
        const record = {
            id, direction, engine: engine ? engine.name : null, name: info.name, size: info.size, type: info.type || '',
            transferId: info.transferId || id, folder: info.folder || null, group: info.group || '',
            roomUnknown: info.roomUnknown === true, url: null,
        };
        // Not enumerable: the record can be spread or shown without its engine and its bytes (nor,
        // when sent, the file it sends, which a Retry sends again).
        Object.defineProperty(record, 'way', { value: engine, writable: true });
        Object.defineProperty(record, 'blob', { value: null, writable: true });
        Object.defineProperty(record, 'file', { value: direction === 'sent' ? info : null });
        this.records.set(id, record);
        return record;
    }

    // ---- One path for cancelling and saving

    cancel(id) {
        const record = this.records.get(id);
        if (record && record.way) {
            record.way.cancel(record);
        }
    }

    // A promise: rejected with the reason when the save could not start.
    save(id) {
        const record = this.records.get(id);
        if (!record || !record.way || record.url === null) {
            return Promise.reject(new Error('nothing to save'));
        }
        return record.way.save(record);
    }

    saved(id, release) {
        const record = this.records.get(id);
        if (record && record.way) {
            record.way.saved(record, release);
        }
    }

    record(id) {
        return this.records.get(id) || null;
    }

    // ---- Engine events in, router events out

    // `engine`: 'direct', or the link's engine by its protocol name.
    offered(engineName, info) {
        const engine = engineName === DIRECT ? this.directWay
            : this.engineOf(engineName === FAST_PROTOCOL ? FAST : ACKED);
        const record = this.addRecord(info.key, 'received', engine, info);
        this.events.offered(record);
    }

    progress(direction, key, bytes, total) {
        const record = this.records.get(key) || this.bare(direction, key);
        this.events.progress(record, bytes, total);
    }

    // `result`: the received file's blob, or the host's save key for the direct path.
    ended(direction, key, state, code, result) {
        const record = this.records.get(key) || this.bare(direction, key);
        if (state === 'ready' && result !== null && result !== undefined) {
            record.url = typeof result === 'string' ? result : this.urlOf(result);
            // The page saves a blob itself in a browser, from the click, with no await first.
            record.blob = typeof result === 'string' ? null : result;
        }
        this.endRecord(record, state, code);
    }

    endRecord(record, state, code) {
        if (state !== 'ready' && this.records.get(record.id) === record) {
            this.records.delete(record.id);
        }
        this.events.ended(record, state, code);
    }

    // An engine's word on a transfer the router never saw: reported, and kept nowhere.
    bare(direction, key) {
        const record = { id: key, direction, engine: null, name: '', size: 0, type: '', transferId: key, folder: null, group: '', roomUnknown: false, url: null };
        Object.defineProperty(record, 'way', { value: null, writable: true });
        Object.defineProperty(record, 'blob', { value: null, writable: true });
        return record;
    }

    // The link ended: nothing waits for it any more.
    endLink() {
        this.waiting.length = 0;
    }
}

export {
    TransferRouter, chooseEngine, directStep, linkStep, directEngine, fastEngine, ackedEngine,
    DIRECT, FAST, ACKED, WAIT, FAST_FILES, ACKED_FILES, NONE,
};

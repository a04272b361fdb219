// The direct path between two hosts of ours, as the page sees it: the rendezvous over
// controlChannel, whether a chosen file goes that way, and the host's events for the file
// items. No DOM: the page hands in its bridge, a control-message sender and callbacks (see
// docs/direct-transfer.md for the messages and the host commands).

const PROTOCOL = 'direct/1';
const HELLO = 'direct_hello';
// Without an authenticated connection by then, files go by the page's own protocols.
const CONNECT_LIMIT_MS = 3000;
// The host names the chosen files in an event of its own, which may come just after the
// page sees the choice.
const TOKEN_WAIT_MS = 1000;
// A chosen folder's listing comes the same way; without it the folder is not sent as one.
const FOLDER_WAIT_MS = 3000;
const HEX64 = /^[0-9a-fA-F]{64}$/;
const MAX_ADDRESSES = 32;
const IPV4 = /^(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3}$/;
const IPV6 = /^[0-9a-fA-F:.]{2,45}(%[0-9A-Za-z_.-]{1,32})?$/;


function isAddress(text) {
    return typeof text === 'string' && (IPV4.test(text) || (text.includes(':') && IPV6.test(text)));
}

// A peer's hello, checked field by field; null when anything is off.
function parseHello(message) {
    if (message === null || typeof message !== 'object' || message.type !== HELLO) {
        return null;
    }
    const { fingerprint, token, port, addresses } = message;
    if (typeof fingerprint !== 'string' || !HEX64.test(fingerprint) || typeof token !== 'string' || !HEX64.test(token)) {
        return null;
    }
    if (!Number.isInteger(port) || port < 1 || port > 65535 || !Array.isArray(addresses)) {
        return null;
    }
    return { fingerprint, token, port, addresses: addresses.filter(isAddress).slice(0, MAX_ADDRESSES) };
}

function mergeAddresses(first, more) {
    const out = first.slice();
    for (const a of more) {
        if (isAddress(a) && !out.includes(a)) {
            out.push(a);
        }
    }
    return out.slice(0, MAX_ADDRESSES);
}

// How the host's ending reads on the page: the item's state and, for a failure, the page's
// ending code (the transfer engines' codes, whose words DropwaveTransfer.endingText has).
function describeEnding(direction, code) {
    if (code === 'completed') {
        return { state: direction === 'incoming' ? 'ready' : 'completed', code: '' };
    }
    if (code === 'cancelled' || code === 'cancelled_by_peer') {
        return { state: 'cancelled', code: code === 'cancelled_by_peer' ? 'peer-cancelled' : '' };
    }
    const incoming = direction === 'incoming';
    const codes = {
        damaged: 'damaged',
        protocol_error: incoming ? 'damaged' : 'peer-failed',
        failed_by_peer: 'peer-failed',
        storage_error: incoming ? 'storage' : 'unreadable',
    };
    return { state: 'failed', code: codes[code] || 'lost' };
}

// Host events that answer a page's question which may come before or after them: each is
// taken once by the first question it fits; the last `keep` unasked ones stay.
class Arrivals {
    constructor(timers, keep) {
        this.timers = timers;
        this.keep = keep;
        this.arrived = [];
        this.waiters = [];
    }

    // The first arrival that `fits`, now or within `waitMs`; null when none comes.
    take(fits, waitMs) {
        const found = this.arrived.findIndex(fits);
        if (found >= 0) {
            return Promise.resolve(this.arrived.splice(found, 1)[0]);
        }
        if (waitMs <= 0) {
            return Promise.resolve(null);
        }
        return new Promise((resolve) => {
            const waiter = { fits, resolve };
            this.waiters.push(waiter);
            this.timers.setTimeout(() => {
                const i = this.waiters.indexOf(waiter);
                if (i >= 0) {
                    this.waiters.splice(i, 1);
                    resolve(null);
                }
            }, waitMs);
        });
    }

    arrive(item) {
        const i = this.waiters.findIndex((w) => w.fits(item));
        if (i >= 0) {
            this.waiters.splice(i, 1)[0].resolve(item);
        } else {
            this.arrived = [...this.arrived.slice(-(this.keep - 1)), item];
        }
    }
}

// Many files offered together are one item on the page: once more than GROUP_AFTER offers
// came within GROUP_WINDOW_MS, the next ones go to a group, which takes every offer until
// the peer has offered nothing for GROUP_WINDOW_MS. A few files keep an item each.
const GROUP_AFTER = 20;
const GROUP_WINDOW_MS = 1000;

class OfferBursts {
    constructor() {
        this.recent = [];
        this.groups = 0;
        this.open = null;
    }

    // The group an offer made at `at` joins, or 0 for an item of its own.
    place(at) {
        this.recent = this.recent.filter((t) => t > at - GROUP_WINDOW_MS).slice(-GROUP_AFTER);
        let group = 0;
        if (this.open !== null && at - this.open.last < GROUP_WINDOW_MS) {
            group = this.open.id;
        } else if (this.recent.length >= GROUP_AFTER) {
            this.groups += 1;
            group = this.groups;
        }
        this.open = group === 0 ? null : { id: group, last: at };
        this.recent.push(at);
        return group;
    }
}

// One per page. `host`: { invoke, listen }; `link`: { sendControl(message), selectedPair()
// -> Promise of { local, remote } addresses or null }; `events`: offered(fileInfo with its
// item key and `group`: '', or the name of the burst it belongs to, unique per page),
// progress(direction, key, bytes, total), ended(direction, key, state, code,
// saveKey), changed() when files that waited may go now. Sent items are keyed by the
// transferId the page gave `send`; received ones by a key made here, unique per page.
class DirectTransfers {
    // The browser's timer functions refuse to be called as methods of another object.
    constructor({
        host, link, events, now = () => Date.now(),
        timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) },
    }) {
        this.host = host;
        this.link = link;
        this.events = events;
        this.timers = timers;
        this.now = now;
        this.current = null;
        this.links = 0;
        this.earlyProtocols = null;
        this.handedOut = [];
        // Folders the host walked for its chooser, waiting for the page's files of them.
        this.folderChoices = new Arrivals(timers, 4);
        // Folders dropped on the window that the host walked and handed out tokens for.
        this.droppedFolders = new Arrivals(timers, 8);
        this.chosenAt = new WeakMap();
        this.chooserOpened = false;
        // Whether this page's host has the direct path, as found by probe().
        this.available = false;
        for (const name of ['files-chosen', 'direct-link', 'direct-offer', 'direct-progress', 'direct-end']) {
            Promise.resolve(host.listen(name, (event) => this.handleHostEvent(name, event ? event.payload : null)))
                .catch(() => {});
        }
    }

    // Asks the host once whether it can offer the direct path at all; links made before
    // the answer do without it.
    async probe() {
        try {
            this.available = parseHello({ ...(await this.host.invoke('direct_offer', {})), type: HELLO }) !== null;
        } catch {
            this.available = false;
        }
        if (this.available && this.current === null) {
            await this.host.invoke('direct_end', {});
        }
        return this.available;
    }

    // A link opened: asks the host for its side of the rendezvous. Resolves with the
    // protocol names to announce (empty when the host cannot offer the direct path).
    async startLink() {
        const early = this.earlyProtocols;
        this.endLink();
        const state = {
            local: null, peerSpeaks: false, helloSent: false, peerHello: null, connectAsked: false,
            phase: 'preparing', timer: null, outgoing: new Map(), incoming: new Map(), byItem: new Map(),
            serial: ++this.links, bursts: new OfferBursts(),
        };
        this.current = state;
        if (early) {
            this.peerProtocols(early);
        }
        try {
            const offer = await this.host.invoke('direct_offer', {});
            if (this.current !== state) {
                return [];
            }
            // The host's side, checked as a peer's is: a host without the path has none.
            const local = parseHello({ ...offer, type: HELLO });
            if (!local) {
                throw new Error('no direct path');
            }
            state.local = local;
            state.phase = 'offered';
        } catch {
            if (this.current === state) {
                state.phase = 'off';
                this.events.changed();
            }
            return [];
        }
        this.advance(state);
        return [PROTOCOL];
    }

    // The peer's protocol list.
    peerProtocols(protocols) {
        const state = this.current;
        if (!state) {
            // The peer's list came before this page's link was fully open.
            this.earlyProtocols = protocols;
            return;
        }
        if (Array.isArray(protocols) && protocols.includes(PROTOCOL)) {
            state.peerSpeaks = true;
            this.advance(state);
        } else if (state.phase !== 'connected') {
            this.settle(state, 'off');
        }
    }

    // A control message; true when it was ours.
    handleControl(message) {
        if (!message || message.type !== HELLO) {
            return false;
        }
        const state = this.current;
        const hello = parseHello(message);
        if (state && hello && !state.peerHello) {
            state.peerHello = hello;
            this.advance(state);
        }
        return true;
    }

    async advance(state) {
        if (state.local && state.peerSpeaks && !state.helloSent) {
            state.helloSent = true;
            state.phase = 'waiting';
            state.timer = this.timers.setTimeout(() => {
                if (state.phase === 'waiting') {
                    this.settle(state, 'failed');
                }
            }, CONNECT_LIMIT_MS);
            const pair = await this.pair();
            if (this.current !== state) {
                return;
            }
            const { fingerprint, token, port } = state.local;
            const addresses = mergeAddresses(state.local.addresses || [], pair && pair.local ? [pair.local] : []);
            try {
                this.link.sendControl({ type: HELLO, fingerprint, token, port, addresses });
            } catch {
                this.settle(state, 'failed');
                return;
            }
        }
        if (state.helloSent && state.peerHello && !state.connectAsked && state.phase === 'waiting') {
            state.connectAsked = true;
            const pair = await this.pair();
            const peer = state.peerHello;
            const addresses = mergeAddresses(peer.addresses, pair && pair.remote ? [pair.remote] : []);
            const args = { fingerprint: peer.fingerprint, token: peer.token, port: peer.port, addresses };
            if (pair && isAddress(pair.remote)) {
                args.link = pair.remote; // the host dials loopback only for a link on loopback
            }
            try {
                await this.host.invoke('direct_connect', args);
            } catch {
                if (this.current === state) {
                    this.settle(state, 'failed');
                }
            }
        }
    }

    async pair() {
        try {
            return await this.link.selectedPair();
        } catch {
            return null;
        }
    }

    settle(state, phase) {
        if (state.phase === phase || state.phase === 'closed') {
            return;
        }
        state.phase = phase;
        this.timers.clearTimeout(state.timer);
        this.events.changed();
    }

    get connected() {
        return this.current !== null && this.current.phase === 'connected';
    }

    // True while the rendezvous may still give a connection (a few seconds at most).
    get deciding() {
        const state = this.current;
        return state !== null && (state.phase === 'preparing' || state.phase === 'waiting' ||
            (state.phase === 'offered' && state.peerSpeaks));
    }

    // The host's chooser is about to open: its tokens will follow the choice.
    noteChooserOpened() {
        this.chooserOpened = true;
    }

    // Files the page got from its input; only a choice made in the host's chooser waits
    // for tokens (files set by other means never get any).
    noteChosen(files) {
        if (!this.chooserOpened) {
            return;
        }
        this.chooserOpened = false;
        const at = this.now();
        for (const file of files) {
            this.chosenAt.set(file, at);
        }
    }

    // Files dropped on the window: the host hands out their tokens as for a choice.
    noteDropped(files) {
        const at = this.now();
        for (const file of files) {
            this.chosenAt.set(file, at);
        }
    }

    // The host's token for a folder of this name dropped just now: { token, name, size,
    // folder }, or null when none comes in time (or the direct path is not up).
    takeDroppedFolder(name) {
        return this.droppedFolders.take((f) => f.name === name, this.connected ? TOKEN_WAIT_MS : 0);
    }

    // The host's listing of a folder whose files the page just got from the folder chooser
    // (in the listing's order): { token, name, size, folder, paths, emptyFolders }, or null
    // when none comes in time.
    takeFolderChoice(files) {
        return this.folderChoices.take((choice) => choice.paths.length === files.length
            && choice.paths.every((p, i) => p.includes('\ufffd') || p.split('/').pop() === files[i].name),
        FOLDER_WAIT_MS);
    }

    // 'deciding' while the rendezvous may still give a connection, 'up' while connected,
    // 'down' otherwise.
    get phase() {
        if (this.deciding) {
            return 'deciding';
        }
        return this.connected ? 'up' : 'down';
    }

    // How a chosen file goes: { token } by the direct path, 'wait' for a moment, or null
    // for the page's own protocols. A folder carries its token with it.
    route(file) {
        const phase = this.phase;
        if (phase !== 'up') {
            return phase === 'deciding' ? 'wait' : null;
        }
        return this.tokenOf(file);
    }

    // While connected: the host's token for a file ({ token }), 'wait' while one may still
    // come for a file just chosen in the host's chooser, or null when none will.
    tokenOf(file) {
        if (typeof file.directToken === 'string') {
            return { token: file.directToken };
        }
        const i = this.handedOut.findIndex((f) => f.name === file.name && f.size === file.size);
        if (i >= 0) {
            return { token: this.handedOut.splice(i, 1)[0].token };
        }
        const chosen = this.chosenAt.get(file);
        const left = chosen === undefined ? 0 : chosen + TOKEN_WAIT_MS - this.now();
        if (left > 0) {
            this.timers.setTimeout(() => this.events.changed(), left);
            return 'wait';
        }
        return null;
    }

    // Sends a file by the host's token; the item exists already under `transferId`.
    async send(token, file, transferId) {
        const state = this.current;
        state.byItem.set(`outgoing ${transferId}`, null);
        try {
            const { transfer } = await this.host.invoke('direct_send', { file: token, transferId, mime: file.type || '' });
            if (this.current !== state || !state.byItem.has(`outgoing ${transferId}`)) {
                return;
            }
            state.outgoing.set(transfer, transferId);
            state.byItem.set(`outgoing ${transferId}`, transfer);
        } catch (error) {
            state.byItem.delete(`outgoing ${transferId}`);
            console.warn('direct send refused:', error);
            this.events.ended('sent', transferId, 'failed', 'unreadable', null);
        }
    }

    owns(direction, transferId) {
        return this.current !== null && this.current.byItem.has(`${direction} ${transferId}`);
    }

    cancel(direction, transferId) {
        const state = this.current;
        const transfer = state ? state.byItem.get(`${direction} ${transferId}`) : undefined;
        if (transfer) {
            this.host.invoke('direct_cancel', { direction, transfer }).catch(() => {});
        }
    }

    // The host's folder chooser, for a folder that goes by the direct path alone; the
    // folder comes as events.folderChosen({ token, name, size, folder }).
    chooseFolder() {
        return this.host.invoke('direct_choose_folder', {});
    }

    // A received file: Download hands it to the host, which tells the outcome as
    // "download-saved" or "download-failed" with the key as the URL.
    save(key) {
        return this.host.invoke('direct_save', { key });
    }

    handleHostEvent(name, payload) {
        if (payload === null || typeof payload !== 'object') {
            return;
        }
        if (name === 'files-chosen') {
            if (Array.isArray(payload.files)) {
                for (const f of payload.files) {
                    if (f && typeof f.token === 'string' && typeof f.name === 'string' && Array.isArray(f.paths)) {
                        this.folderChoices.arrive({
                            token: f.token, name: f.name, size: f.size, folder: f.folder,
                            paths: f.paths.filter((p) => typeof p === 'string'),
                            emptyFolders: Array.isArray(f.emptyFolders) ? f.emptyFolders.filter((p) => typeof p === 'string') : [],
                        });
                    } else if (f && f.chooser === 'folder' && typeof f.token === 'string' && typeof f.name === 'string'
                        && Number.isSafeInteger(f.size) && this.events.folderChosen) {
                        this.events.folderChosen({ token: f.token, name: f.name, size: f.size, folder: f.folder });
                    } else if (f && f.folder && typeof f.token === 'string' && typeof f.name === 'string'
                        && Number.isSafeInteger(f.size)) {
                        // A folder dropped on the window (or listed as a file).
                        this.droppedFolders.arrive({ token: f.token, name: f.name, size: f.size, folder: f.folder });
                    } else if (f && typeof f.token === 'string' && typeof f.name === 'string' && Number.isInteger(f.size)) {
                        this.handedOut.push({ token: f.token, name: f.name, size: f.size });
                    }
                }
                this.events.changed();
            }
            return;
        }
        const state = this.current;
        if (!state || state.phase === 'closed') {
            return;
        }
        if (name === 'direct-link') {
            this.onLink(state, payload.state);
        } else if (name === 'direct-offer') {
            if (!Number.isInteger(payload.transfer) || typeof payload.transferId !== 'string') {
                return;
            }
            // The peer names the file; the item's key is ours, so no peer word can reach
            // another item.
            const key = `direct-${state.serial}-${payload.transfer}`;
            if (state.incoming.has(payload.transfer)) {
                return;
            }
            state.incoming.set(payload.transfer, key);
            state.byItem.set(`incoming ${key}`, payload.transfer);
            const burst = state.bursts.place(this.now());
            this.events.offered({
                name: String(payload.name), size: Number(payload.size), type: String(payload.mime || ''),
                transferId: payload.transferId, key, group: burst === 0 ? '' : `${state.serial}-${burst}`,
            });
        } else if (name === 'direct-progress' || name === 'direct-end') {
            const incoming = payload.direction === 'incoming';
            const table = incoming ? state.incoming : state.outgoing;
            const transferId = table.get(payload.transfer);
            if (transferId === undefined) {
                return;
            }
            const itemDirection = incoming ? 'received' : 'sent';
            if (name === 'direct-progress') {
                this.events.progress(itemDirection, transferId, Number(payload.bytes), Number(payload.size));
                return;
            }
            table.delete(payload.transfer);
            state.byItem.delete(`${payload.direction} ${transferId}`);
            const end = describeEnding(payload.direction, payload.code);
            this.events.ended(itemDirection, transferId, end.state, end.code,
                typeof payload.key === 'string' ? payload.key : null);
        }
    }

    onLink(state, what) {
        if (what === 'connected') {
            if (state.phase === 'waiting' || state.phase === 'failed') {
                this.timers.clearTimeout(state.timer);
                state.phase = 'connected';
                this.events.changed();
            }
        } else if (what === 'failed' || what === 'lost' || what === 'closed_by_peer') {
            // Open transfers end by their own events; new files take the page's protocols.
            this.settle(state, 'failed');
        }
    }

    // The link ended: what was in flight ends as lost, and the host closes its side.
    endLink() {
        const state = this.current;
        this.earlyProtocols = null;
        if (!state) {
            return;
        }
        this.current = null;
        state.phase = 'closed';
        this.timers.clearTimeout(state.timer);
        for (const [, transferId] of state.outgoing) {
            this.events.ended('sent', transferId, 'failed', 'lost', null);
        }
        for (const [, transferId] of state.incoming) {
            this.events.ended('received', transferId, 'failed', 'lost', null);
        }
        if (state.local) {
            this.host.invoke('direct_end', {}).catch(() => {});
        }
    }
}

export {
    PROTOCOL, HELLO, CONNECT_LIMIT_MS, TOKEN_WAIT_MS, FOLDER_WAIT_MS, GROUP_AFTER, GROUP_WINDOW_MS,
    parseHello, describeEnding, OfferBursts, DirectTransfers,
};

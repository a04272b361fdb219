// Where received files go while they arrive: the page's IndexedDB, in batches kept as blobs,
// so a file of any size never sits in memory. What a previous run left is removed at start.

const DB_NAME = 'dropwave-received';
const STORE = 'parts';

function request(req) {
    return new Promise((resolve, reject) => {
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
    });
}

function done(tx) {
    return new Promise((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error || new Error('aborted'));
    });
}

const range = (key) => IDBKeyRange.bound([key, 0], [key, Number.MAX_SAFE_INTEGER]);

// Room for received files: what was free at the last look (`lookFree` gives a number, null
// when it cannot tell, or a promise of either), less what files taken on were promised and
// have not written yet. A look is taken at most once a second, and whenever a file lets go
// of its promise. Until a look has given a figure, the room is unknown.
function createRoom(lookFree, now = () => Date.now()) {
    let free = null;
    let lookedAt = -Infinity;
    let pending = 0;
    const promised = new Map();
    const take = (value) => {
        if (typeof value === 'number' && !Number.isNaN(value)) {
            free = value;
        }
    };
    const look = (force = false) => {
        const at = now();
        if (!force && at - lookedAt < 1000) {
            return Promise.resolve();
        }
        lookedAt = at;
        try {
            const value = lookFree();
            if (value && typeof value.then === 'function') {
                return value.then(take, () => {});
            }
            take(value);
        } catch {
            // the last figure stands
        }
        return Promise.resolve();
    };
    return {
        look,
        // True when a file of `size` bytes fits, false when it would not (it is refused
        // before it starts), 'unknown' when the free space could not be learned: the file
        // is taken on, and its item can say that nothing was checked.
        reserve(key, size) {
            look();
            if (free !== null && size > free - pending) {
                return false;
            }
            promised.set(key, size);
            pending += size;
            return free === null ? 'unknown' : true;
        },
        wrote(key, bytes) {
            const left = promised.get(key);
            if (left !== undefined) {
                const written = Math.min(left, bytes);
                promised.set(key, left - written);
                pending -= written;
            }
        },
        release(key) {
            pending -= promised.get(key) || 0;
            promised.delete(key);
            look(true);
        },
    };
}

// What the browser lets this profile store, less what it uses; null when it does not say.
async function browserFree() {
    const storage = globalThis.navigator && globalThis.navigator.storage;
    if (!storage || typeof storage.estimate !== 'function') {
        return null;
    }
    const estimate = await storage.estimate();
    const { quota, usage } = estimate || {};
    return Number.isFinite(quota) && Number.isFinite(usage) ? quota - usage : null;
}

async function openDiskStore(factory) {
    const open = factory.open(DB_NAME, 1);
    open.onupgradeneeded = () => open.result.createObjectStore(STORE);
    const db = await request(open);
    const clear = db.transaction(STORE, 'readwrite');
    clear.objectStore(STORE).clear();
    await done(clear);
    const counts = new Map();
    const room = createRoom(browserFree);
    await room.look(true);
    return {
        kind: 'disk',
        reserve: room.reserve,
        async append(key, blob) {
            const index = counts.get(key) || 0;
            counts.set(key, index + 1);
            const tx = db.transaction(STORE, 'readwrite');
            tx.objectStore(STORE).put(blob, [key, index]);
            await done(tx);
            room.wrote(key, blob.size);
        },
        // The parts stay stored until discarded: the file's blob reads from them.
        async finish(key, type) {
            room.release(key);
            const tx = db.transaction(STORE, 'readonly');
            const parts = await request(tx.objectStore(STORE).getAll(range(key)));
            counts.delete(key);
            return new Blob(parts, { type });
        },
        async discard(key) {
            room.release(key);
            counts.delete(key);
            const tx = db.transaction(STORE, 'readwrite');
            tx.objectStore(STORE).delete(range(key));
            await done(tx);
        },
    };
}

// Blobs in memory: for pages without IndexedDB, and for tests (`room`: bytes it may hold).
function createMemoryStore({ room: limit = Infinity } = {}) {
    const files = new Map();
    let used = 0;
    const sizeOf = (key) => (files.get(key) || []).reduce((sum, blob) => sum + blob.size, 0);
    const room = createRoom(() => limit - used);
    return {
        kind: 'memory',
        files,
        reserve: room.reserve,
        async append(key, blob) {
            if (used + blob.size > limit) {
                throw new Error('no room');
            }
            if (!files.has(key)) {
                files.set(key, []);
            }
            files.get(key).push(blob);
            used += blob.size;
            room.wrote(key, blob.size);
        },
        async finish(key, type) {
            room.release(key);
            const parts = files.get(key) || [];
            used -= sizeOf(key);
            files.delete(key);
            return new Blob(parts, { type });
        },
        async discard(key) {
            room.release(key);
            used -= sizeOf(key);
            files.delete(key);
        },
    };
}

// The store as soon as the page starts, for a store still opening: files offered before it
// is open are taken on (nothing is known yet of its room), their bytes wait for it.
function whenOpen(ready) {
    let store = null;
    ready.then((opened) => {
        store = opened;
    });
    return {
        reserve: (key, size) => (store ? store.reserve(key, size) : 'unknown'),
        append: async (key, blob) => (await ready).append(key, blob),
        finish: async (key, type) => (await ready).finish(key, type),
        discard: async (key) => (await ready).discard(key),
    };
}

// The disk store when the profile allows it (a second process on the same profile may
// find the database locked), memory otherwise.
async function openReceivedStore(timeoutMs = 5000) {
    try {
        if (globalThis.indexedDB) {
            let timer = null;
            const late = new Promise((resolve, reject) => {
                timer = setTimeout(() => reject(new Error('IndexedDB did not open')), timeoutMs);
            });
            try {
                return await Promise.race([openDiskStore(globalThis.indexedDB), late]);
            } finally {
                clearTimeout(timer);
            }
        }
    } catch {
        // fall through to memory
    }
    return createMemoryStore();
}

// `request` and `done` (promises for an IndexedDB request and transaction) serve the
// page's other stores too.
export { openReceivedStore, openDiskStore, createMemoryStore, createRoom, browserFree, whenOpen, request, done };

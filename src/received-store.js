// Where received files go while they arrive, so that a file of any size never sits in memory:
// in a browser, files of the origin's private file system where it opens; otherwise the page's
// IndexedDB, in batches kept as blobs. Each run of the page keeps its own; what no live run
// holds is removed when a store opens, so a second tab of the origin leaves the first's alone.

const DB_NAME = 'dropwave-received';
const DB_VERSION = 2;
// [run, key, index] -> Blob: the batches of each run's files.
const STORE = 'parts';
// run -> { locked, seen }: the runs that may have parts.
const RUNS = 'runs';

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

const range = (run, key) => IDBKeyRange.bound([run, key, 0], [run, key, Number.MAX_SAFE_INTEGER]);
// Every part of a run: its keys are strings, which sort below any array.
const runRange = (run) => IDBKeyRange.bound([run], [run, []]);

// A name for this run of the page, unique among runs.
const newRun = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

// Holds the lock `name` for as long as the page lives; answers once it is held.
function holdLock(locks, name) {
    return new Promise((resolve, reject) => {
        locks.request(name, () => {
            resolve();
            return new Promise(() => {});
        }).catch(reject);
    });
}

// The names of the locks held now, by any page of the origin.
async function heldLockNames(locks) {
    const state = await locks.query();
    return new Set((state.held || []).map((lock) => lock.name));
}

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

// A run holds a lock named after it while it lives, where the page has Web Locks; without
// them it marks itself seen every HEARTBEAT_MS and counts as gone once unseen for STALE_MS.
const DB_LOCK_PREFIX = 'dropwave-received-db-';
const HEARTBEAT_MS = 30 * 1000;
const STALE_MS = 10 * 60 * 1000;

function openDatabase(factory) {
    const open = factory.open(DB_NAME, DB_VERSION);
    open.onupgradeneeded = () => {
        const db = open.result;
        // The first version's parts belong to no run: they go.
        for (const name of Array.from(db.objectStoreNames)) {
            db.deleteObjectStore(name);
        }
        db.createObjectStore(STORE);
        db.createObjectStore(RUNS);
    };
    return request(open);
}

// Removes the parts of every run but `own` that no live run holds. The runs are read before
// the locks: a run's lock is held before it is listed, so a listed run whose lock is free is gone.
// A page that cannot ask for the locks leaves the locked runs to one that can.
async function removeStaleRuns(db, own, locks, now) {
    const read = db.transaction(RUNS, 'readonly');
    const store = read.objectStore(RUNS);
    const [runs, marks] = await Promise.all([request(store.getAllKeys()), request(store.getAll())]);
    let held = null;
    if (locks) {
        try {
            held = await heldLockNames(locks);
        } catch {
            // the locked runs stay
        }
    }
    const stale = runs.filter((run, i) => {
        const mark = marks[i] || {};
        if (run === own) {
            return false;
        }
        if (mark.locked) {
            return held !== null && !held.has(DB_LOCK_PREFIX + run);
        }
        return !(now() - mark.seen < STALE_MS);
    });
    if (stale.length === 0) {
        return;
    }
    const tx = db.transaction([STORE, RUNS], 'readwrite');
    for (const run of stale) {
        tx.objectStore(STORE).delete(runRange(run));
        tx.objectStore(RUNS).delete(run);
    }
    await done(tx);
}

// `locks`: the page's LockManager, when it has one; `now`: the clock for the runs' marks.
async function openDiskStore(factory, { locks = null, now = () => Date.now() } = {}) {
    const db = await openDatabase(factory);
    const run = newRun();
    let locked = false;
    if (locks) {
        try {
            await holdLock(locks, DB_LOCK_PREFIX + run);
            locked = true;
        } catch {
            // marked as seen instead
        }
    }
    const mark = async () => {
        const tx = db.transaction(RUNS, 'readwrite');
        tx.objectStore(RUNS).put({ locked, seen: now() }, run);
        await done(tx);
    };
    await mark();
    if (!locked) {
        globalThis.setInterval(() => mark().catch(() => {}), HEARTBEAT_MS);
    }
    await removeStaleRuns(db, run, locks, now);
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
            tx.objectStore(STORE).put(blob, [run, key, index]);
            await done(tx);
            room.wrote(key, blob.size);
        },
        // The parts stay stored until discarded: the file's blob reads from them.
        async finish(key, type) {
            room.release(key);
            const tx = db.transaction(STORE, 'readonly');
            const parts = await request(tx.objectStore(STORE).getAll(range(run, key)));
            counts.delete(key);
            return new Blob(parts, { type });
        },
        async discard(key) {
            room.release(key);
            counts.delete(key);
            const tx = db.transaction(STORE, 'readwrite');
            tx.objectStore(STORE).delete(range(run, key));
            await done(tx);
        },
    };
}

// Received files as files of the origin's private file system, written as their batches come,
// one folder per run of the page. A run holds a lock named after its folder while it lives;
// the folders no live run holds are removed when a store opens. `root`: the file system's root
// directory; `locks`: the page's LockManager, when it has one.
const FILES_DIR = 'dropwave-received';
const LOCK_PREFIX = 'dropwave-received-';

async function removeStale(top, locks) {
    const held = locks ? await heldLockNames(locks) : new Set();
    for await (const name of top.keys()) {
        if (!held.has(LOCK_PREFIX + name)) {
            // A folder still in use elsewhere refuses; it goes at a later start.
            await top.removeEntry(name, { recursive: true }).catch(() => {});
        }
    }
}

async function openFileStore(root, locks = null) {
    const top = await root.getDirectoryHandle(FILES_DIR, { create: true });
    const run = newRun();
    if (locks) {
        await holdLock(locks, LOCK_PREFIX + run);
    }
    await removeStale(top, locks);
    const dir = await top.getDirectoryHandle(run, { create: true });
    // A file written, read back and removed, or this store is not for this page.
    try {
        const probe = await dir.getFileHandle('probe', { create: true });
        const writable = await probe.createWritable();
        await writable.write(new Blob([new Uint8Array([1, 2, 3])]));
        await writable.close();
        if ((await probe.getFile()).size !== 3) {
            throw new Error('file store does not read back');
        }
        await dir.removeEntry('probe');
    } catch (e) {
        await top.removeEntry(run, { recursive: true }).catch(() => {});
        throw e;
    }
    // key -> { name, writable, queue }; names are this store's own, never the peer's.
    const files = new Map();
    let count = 0;
    const room = createRoom(browserFree);
    await room.look(true);
    const entryOf = (key) => {
        let entry = files.get(key);
        if (!entry) {
            count += 1;
            entry = { name: `f${count}`, handle: null, writable: null, queue: Promise.resolve() };
            files.set(key, entry);
        }
        return entry;
    };
    // Each file's steps run one after another, whatever their callers await.
    const step = (entry, fn) => {
        const next = entry.queue.then(fn);
        entry.queue = next.catch(() => {});
        return next;
    };
    return {
        kind: 'files',
        reserve: room.reserve,
        // In Firefox a batch may come as bytes, the caller's to free once written: its tab then
        // holds neither frames nor batches. Chromium's would hold every byte (bench/transfer).
        writesBytes: prefersFiles(),
        append(key, blob) {
            const entry = entryOf(key);
            return step(entry, async () => {
                if (!entry.writable) {
                    entry.handle = await dir.getFileHandle(entry.name, { create: true });
                    entry.writable = await entry.handle.createWritable();
                }
                await entry.writable.write(blob);
                room.wrote(key, blob instanceof Blob ? blob.size : blob.byteLength);
            });
        },
        // The file stays on disk until discarded: the blob reads from it.
        finish(key, type) {
            room.release(key);
            const entry = entryOf(key);
            return step(entry, async () => {
                if (!entry.handle) {
                    entry.handle = await dir.getFileHandle(entry.name, { create: true });
                }
                if (entry.writable) {
                    const writable = entry.writable;
                    entry.writable = null;
                    await writable.close();
                }
                const file = await entry.handle.getFile();
                return file.slice(0, file.size, type);
            });
        },
        discard(key) {
            room.release(key);
            const entry = files.get(key);
            if (!entry) {
                return Promise.resolve();
            }
            files.delete(key);
            return step(entry, async () => {
                if (entry.writable) {
                    const writable = entry.writable;
                    entry.writable = null;
                    await writable.abort().catch(() => {});
                }
                if (entry.handle) {
                    await dir.removeEntry(entry.name);
                }
            });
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
        get writesBytes() {
            return Boolean(store && store.writesBytes);
        },
        append: async (key, blob) => (await ready).append(key, blob),
        finish: async (key, type) => (await ready).finish(key, type),
        discard: async (key) => (await ready).discard(key),
    };
}

// Opened within `timeoutMs`, or a failure.
async function inTime(opening, timeoutMs, what) {
    let timer = null;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} did not open`)), timeoutMs);
    });
    try {
        return await Promise.race([opening, late]);
    } finally {
        clearTimeout(timer);
    }
}

// Whether a browser page's received files go to the file store: in Firefox, whose tab holds
// the batch blobs kept in IndexedDB until a full collection; Chromium's tab rises no less with
// files and receives no faster, so it keeps IndexedDB (bench/transfer/README.md).
function prefersFiles(nav = globalThis.navigator) {
    return Boolean(nav && typeof nav.userAgent === 'string' && / Firefox\/\d/.test(nav.userAgent));
}

// The page's LockManager, or null where it has none.
function pageLocks() {
    const locks = globalThis.navigator && globalThis.navigator.locks;
    return locks && typeof locks.request === 'function' && typeof locks.query === 'function' ? locks : null;
}

// With `files` (a browser page, never the app's window): the file store where the origin's
// private file system opens and takes a file. Else, or when it fails, the disk store when the
// profile allows it (a second process on the same profile may find the database locked),
// memory otherwise.
async function openReceivedStore({ timeoutMs = 5000, files = false } = {}) {
    const storage = globalThis.navigator && globalThis.navigator.storage;
    if (files && storage && typeof storage.getDirectory === 'function') {
        try {
            const locks = pageLocks();
            return await inTime(storage.getDirectory().then((root) => openFileStore(root, locks)), timeoutMs,
                'The file store');
        } catch {
            // fall through to IndexedDB
        }
    }
    try {
        if (globalThis.indexedDB) {
            return await inTime(openDiskStore(globalThis.indexedDB, { locks: pageLocks() }), timeoutMs, 'IndexedDB');
        }
    } catch {
        // fall through to memory
    }
    return createMemoryStore();
}

// `request` and `done` (promises for an IndexedDB request and transaction) serve the
// page's other stores too.
export {
    openReceivedStore, openDiskStore, openFileStore, prefersFiles, createMemoryStore, createRoom, browserFree, whenOpen,
    request, done,
};

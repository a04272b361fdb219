// Where received files go while they arrive: the page's IndexedDB, in batches kept as blobs,
// so a file of any size never sits in memory. What a previous run left is removed at start.
'use strict';

(function (root) {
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

    async function openDiskStore(factory) {
        const open = factory.open(DB_NAME, 1);
        open.onupgradeneeded = () => open.result.createObjectStore(STORE);
        const db = await request(open);
        const clear = db.transaction(STORE, 'readwrite');
        clear.objectStore(STORE).clear();
        await done(clear);
        const counts = new Map();
        return {
            kind: 'disk',
            async append(key, blob) {
                const index = counts.get(key) || 0;
                counts.set(key, index + 1);
                const tx = db.transaction(STORE, 'readwrite');
                tx.objectStore(STORE).put(blob, [key, index]);
                await done(tx);
            },
            // The parts stay stored while the page lives: the file's blob reads from them.
            async finish(key, type) {
                const tx = db.transaction(STORE, 'readonly');
                const parts = await request(tx.objectStore(STORE).getAll(range(key)));
                counts.delete(key);
                return new Blob(parts, { type });
            },
            async discard(key) {
                counts.delete(key);
                const tx = db.transaction(STORE, 'readwrite');
                tx.objectStore(STORE).delete(range(key));
                await done(tx);
            },
        };
    }

    // Blobs in memory: for pages without IndexedDB, and for tests.
    function createMemoryStore() {
        const files = new Map();
        return {
            kind: 'memory',
            files,
            async append(key, blob) {
                if (!files.has(key)) {
                    files.set(key, []);
                }
                files.get(key).push(blob);
            },
            async finish(key, type) {
                const parts = files.get(key) || [];
                files.delete(key);
                return new Blob(parts, { type });
            },
            async discard(key) {
                files.delete(key);
            },
        };
    }

    // The disk store when the profile allows it (a second process on the same profile may
    // find the database locked), memory otherwise.
    async function openReceivedStore(timeoutMs = 5000) {
        try {
            if (root.indexedDB) {
                let timer = null;
                const late = new Promise((resolve, reject) => {
                    timer = setTimeout(() => reject(new Error('IndexedDB did not open')), timeoutMs);
                });
                try {
                    return await Promise.race([openDiskStore(root.indexedDB), late]);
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
    root.DropwaveReceivedStore = Object.freeze({ openReceivedStore, createMemoryStore, request, done });
}(globalThis));

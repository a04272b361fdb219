// A few module workers that hash with the embedded SHA-256, for a page without WebCrypto: the
// page thread only hands them bytes. Each worker has at most PER_WORKER jobs posted; the rest
// wait here and go to whichever worker answers first, so results come in order of completion.
// A worker that fails (its script or the library did not load) breaks the pool: its jobs and
// all later ones reject, and the caller hashes them itself. Idle workers end after IDLE_MS.
// No DOM.

const PER_WORKER = 2;
const IDLE_MS = 15000;

// `spawn()` returns a new worker; `size` workers at most.
function createHashPool({ size, spawn }) {
    const workers = [];
    const waiting = [];
    const jobs = new Map();
    let nextId = 1;
    let broken = null;
    let idleTimer = null;

    function fail(error) {
        broken = error;
        for (const w of workers) {
            w.worker.terminate();
        }
        workers.length = 0;
        for (const job of [...jobs.values(), ...waiting.splice(0)]) {
            job.reject(error);
        }
        jobs.clear();
    }

    function start() {
        const w = { worker: spawn(), posted: 0 };
        w.worker.onmessage = (event) => {
            const { id, digest, error } = event.data;
            const job = jobs.get(id);
            if (!job) {
                return;
            }
            jobs.delete(id);
            w.posted -= 1;
            if (error === undefined && digest instanceof ArrayBuffer && digest.byteLength === 32) {
                job.resolve(digest);
            } else {
                job.reject(new Error(error || 'bad answer from the hash worker'));
            }
            safeDispatch();
        };
        w.worker.onerror = (event) => {
            event.preventDefault?.();
            fail(new Error(`hash worker failed: ${event.message || 'not loaded'}`));
        };
        w.worker.onmessageerror = () => fail(new Error('hash worker answer unreadable'));
        workers.push(w);
        return w;
    }

    function dispatch() {
        clearTimeout(idleTimer);
        idleTimer = null;
        while (waiting.length > 0 && !broken) {
            let w = workers.reduce((best, x) => (!best || x.posted < best.posted ? x : best), null);
            if (!w || (w.posted > 0 && workers.length < size)) {
                w = start();
            }
            if (w.posted >= PER_WORKER) {
                break;
            }
            const job = waiting.shift();
            jobs.set(job.id, job);
            w.posted += 1;
            // Cloned, not moved: the caller keeps its bytes to hash them itself if the pool breaks.
            w.worker.postMessage({ id: job.id, bytes: job.bytes.buffer });
        }
        if (jobs.size === 0 && workers.length > 0) {
            idleTimer = setTimeout(() => {
                for (const w of workers.splice(0)) {
                    w.worker.terminate();
                }
            }, IDLE_MS);
        }
    }

    // A worker that cannot be made (no module workers, a policy that forbids them) breaks the pool.
    function safeDispatch() {
        try {
            dispatch();
        } catch (e) {
            fail(e);
        }
    }

    return {
        // SHA-256 of `bytes`, a Uint8Array over a whole ArrayBuffer that nobody changes until then.
        hash(bytes) {
            if (broken) {
                return Promise.reject(broken);
            }
            return new Promise((resolve, reject) => {
                waiting.push({ id: nextId++, bytes, resolve, reject });
                safeDispatch();
            });
        },
        get broken() {
            return broken !== null;
        },
    };
}

export { createHashPool };

// SHA-256 and HMAC-SHA-256 for the page, with the same results wherever it runs: WebCrypto
// where the page has it, and where it does not (a page opened over plain http from a LAN
// address is no secure context and has no crypto.subtle) the embedded implementation served
// under vendor/, loaded only then; large inputs then go to a pool of workers running it, so
// that file segments are hashed off the page thread. Results are ArrayBuffers of 32 bytes. No DOM.
import { createHashPool } from './hash-pool.js';

// Inputs from this size go to the workers; smaller ones cost less than the round trip.
const POOL_MIN = 64 * 1024;
const POOL_MAX_WORKERS = 4;

let fallback = null;
let pool;

function platform() {
    const crypto = globalThis.crypto;
    return crypto && crypto.subtle && typeof crypto.subtle.digest === 'function' ? crypto.subtle : null;
}

// The embedded implementation: loaded once, on first need; a failed load is tried again next time.
function loadFallback() {
    if (!fallback) {
        const loading = Promise.all([
            import('./vendor/noble-hashes/sha2.js'),
            import('./vendor/noble-hashes/hmac.js'),
        ]).then(([sha2, mac]) => {
            loading.ready = { sha256: sha2.sha256, hmac: mac.hmac };
            return loading.ready;
        }, (e) => {
            fallback = null;
            throw e;
        });
        fallback = loading;
    }
    return fallback;
}

// The embedded implementation when it is loaded already, else null.
function loadedFallback() {
    return fallback && fallback.ready ? fallback.ready : null;
}

// The worker pool, made on first need, or null where the page cannot have one or it broke.
function hashPool() {
    if (pool === undefined) {
        pool = null;
        if (typeof Worker === 'function') {
            const cores = (globalThis.navigator && navigator.hardwareConcurrency) || 2;
            pool = createHashPool({
                size: Math.max(1, Math.min(POOL_MAX_WORKERS, cores - 1)),
                spawn: () => new Worker(new URL('./sha256-worker.js', import.meta.url), { type: 'module' }),
            });
        }
    }
    return pool && !pool.broken ? pool : null;
}

// Any BufferSource as a Uint8Array over the same bytes.
function bytesOf(data) {
    if (data instanceof Uint8Array) {
        return data;
    }
    if (ArrayBuffer.isView(data)) {
        return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    }
    if (data instanceof ArrayBuffer) {
        return new Uint8Array(data);
    }
    throw new TypeError('expected an ArrayBuffer or a view of one');
}

function bufferOf(bytes) {
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

// Runs `use(fallback)` over `data`: at once when the implementation is loaded, else once it is,
// over a copy taken now (like WebCrypto, the bytes as they are at the call count).
function withFallback(data, use) {
    const ready = loadedFallback();
    if (ready) {
        return new Promise((resolve) => resolve(use(ready, bytesOf(data))));
    }
    let copy;
    try {
        copy = bytesOf(data).slice();
    } catch (e) {
        return Promise.reject(e);
    }
    return loadFallback().then((loaded) => use(loaded, copy));
}

// SHA-256 of `data` (an ArrayBuffer or a view).
function sha256(data) {
    const subtle = platform();
    if (subtle) {
        return subtle.digest('SHA-256', data);
    }
    const onThread = (bytes) => withFallback(bytes, (lib, b) => bufferOf(lib.sha256(b)));
    const workers = data && data.byteLength >= POOL_MIN ? hashPool() : null;
    if (!workers) {
        return onThread(data);
    }
    let copy;
    try {
        copy = bytesOf(data).slice();
    } catch (e) {
        return Promise.reject(e);
    }
    // A pool that broke leaves its jobs to this thread.
    return workers.hash(copy).catch(() => onThread(copy));
}

// HMAC-SHA-256 of `message` under `key` (each an ArrayBuffer or a view).
async function hmacSha256(key, message) {
    const subtle = platform();
    if (subtle) {
        const imported = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
        return subtle.sign('HMAC', imported, message);
    }
    const keyBytes = bytesOf(key).slice();
    return withFallback(message, (lib, bytes) => bufferOf(lib.hmac(lib.sha256, keyBytes, bytes)));
}

// SHA-256 over data given in parts: update(data) any number of times, then digest() once.
// WebCrypto has no incremental form: there the parts are kept and hashed together, so this is
// for inputs of bounded size; the embedded implementation hashes each part as it comes.
function createSha256() {
    const parts = [];
    let state = null;
    let done = false;
    const subtle = platform();
    if (!subtle) {
        // Parts that come before it is loaded wait for it; a failed load shows at digest().
        loadFallback().catch(() => {});
    }
    return {
        update(data) {
            if (done) {
                throw new Error('digest already taken');
            }
            const lib = subtle ? null : loadedFallback();
            if (lib && !state) {
                state = lib.sha256.create();
                for (const part of parts.splice(0)) {
                    state.update(part);
                }
            }
            if (state) {
                state.update(bytesOf(data));
            } else {
                parts.push(bytesOf(data).slice());
            }
            return this;
        },
        async digest() {
            if (done) {
                throw new Error('digest already taken');
            }
            done = true;
            if (subtle) {
                const joined = new Uint8Array(parts.reduce((n, part) => n + part.byteLength, 0));
                let at = 0;
                for (const part of parts.splice(0)) {
                    joined.set(part, at);
                    at += part.byteLength;
                }
                return subtle.digest('SHA-256', joined);
            }
            if (!state) {
                state = (await loadFallback()).sha256.create();
                for (const part of parts.splice(0)) {
                    state.update(part);
                }
            }
            return bufferOf(state.digest());
        },
    };
}

export { sha256, hmacSha256, createSha256 };

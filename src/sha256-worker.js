// Hashes for the page's worker pool (hash-pool.js): each message is { id, bytes } with bytes an
// ArrayBuffer, each answer { id, digest } with the 32-byte SHA-256 of it, or { id, error }.
// Only used where the page has no WebCrypto; runs the embedded implementation off the page thread.
import { sha256 } from './vendor/noble-hashes/sha2.js';

globalThis.onmessage = (event) => {
    const { id, bytes } = event.data;
    try {
        const digest = sha256(new Uint8Array(bytes)).slice();
        globalThis.postMessage({ id, digest: digest.buffer }, [digest.buffer]);
    } catch (e) {
        globalThis.postMessage({ id, error: String(e && e.message ? e.message : e) });
    }
};

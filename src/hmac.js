// HMAC-SHA-256 over bytes or text, and hex: what the pairing secret and the presence tags are
// made with. The MAC itself is the page's (WebCrypto, or the embedded one without it).

import { hmacSha256 as mac } from './sha256.js';

const encoder = new TextEncoder();

function bytesOf(value) {
    return typeof value === 'string' ? encoder.encode(value) : value;
}

// The 32-byte MAC of `data` under `key` (each bytes, or a string taken as UTF-8).
async function hmacSha256(key, data) {
    return new Uint8Array(await mac(bytesOf(key), bytesOf(data)));
}

function toHex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Bytes of a hex string of even length, or null.
function fromHex(text) {
    if (typeof text !== 'string' || !/^(?:[0-9a-f]{2})*$/.test(text)) {
        return null;
    }
    const bytes = new Uint8Array(text.length / 2);
    for (let i = 0; i < bytes.length; i += 1) {
        bytes[i] = parseInt(text.slice(i * 2, i * 2 + 2), 16);
    }
    return bytes;
}

export { hmacSha256, toHex, fromHex };

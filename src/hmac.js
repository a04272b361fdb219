// HMAC-SHA-256 for the page, by WebCrypto. One function, so that a page without
// crypto.subtle (no secure context) can be given another.

const encoder = new TextEncoder();

function bytesOf(value) {
    return typeof value === 'string' ? encoder.encode(value) : value;
}

// The 32-byte MAC of `data` under `key` (each bytes, or a string taken as UTF-8).
async function hmacSha256(key, data, subtle = globalThis.crypto.subtle) {
    const imported = await subtle.importKey('raw', bytesOf(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await subtle.sign('HMAC', imported, bytesOf(data)));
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

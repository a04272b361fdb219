// Random identifiers from crypto.getRandomValues, which every page has (randomUUID only a
// secure context). No DOM.

// `bytes` random bytes as lowercase hex: 32 digits by default.
function randomId(bytes = 16) {
    const values = globalThis.crypto.getRandomValues(new Uint8Array(bytes));
    return Array.from(values, (b) => b.toString(16).padStart(2, '0')).join('');
}

export { randomId };

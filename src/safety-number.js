// The safety number of a peer link: a short code both people can read aloud and compare.
// It is derived from the DTLS certificate fingerprints of both ends, as each page sees them
// in its local and remote session descriptions (see docs/safety-number.md). No DOM.

import { sha256 } from './sha256.js';

const DOMAIN = 'Kestrovane Dropwave safety number v1';
const DIGITS = 15;
const GROUP = 5;
const FINGERPRINT_LINE = /^a=fingerprint:(\S+) ([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2})+)[ \t]*$/gm;

// One end's identity: its distinct fingerprints in a canonical form, sorted, comma joined;
// null when the description names none.
function endIdentity(sdp) {
    if (typeof sdp !== 'string') {
        return null;
    }
    const found = new Set();
    for (const match of sdp.replace(/\r/g, '').matchAll(FINGERPRINT_LINE)) {
        found.add(`${match[1].toLowerCase()} ${match[2].toUpperCase()}`);
    }
    return found.size === 0 ? null : Array.from(found).sort().join(',');
}

// The text that is hashed: the same on both pages whichever side offered.
function safetyInput(localSdp, remoteSdp) {
    const local = endIdentity(localSdp);
    const remote = endIdentity(remoteSdp);
    if (!local || !remote) {
        return null;
    }
    return [DOMAIN, ...[local, remote].sort()].join('\n');
}

// 15 decimal digits in groups of five from the first 64 bits of the hash.
function formatDigits(hash) {
    const view = new DataView(hash);
    const value = (BigInt(view.getUint32(0)) << 32n) | BigInt(view.getUint32(4));
    const digits = (value % (10n ** BigInt(DIGITS))).toString().padStart(DIGITS, '0');
    const groups = [];
    for (let at = 0; at < DIGITS; at += GROUP) {
        groups.push(digits.slice(at, at + GROUP));
    }
    return groups.join(' ');
}

// Resolves with the code, or null when either description lacks a fingerprint. `digest(bytes)`
// resolves with their SHA-256 (sha256.js's by default).
async function safetyNumber(localSdp, remoteSdp, digest = sha256) {
    const input = safetyInput(localSdp, remoteSdp);
    if (input === null) {
        return null;
    }
    return formatDigits(await digest(new globalThis.TextEncoder().encode(input)));
}

export { DOMAIN, DIGITS, endIdentity, safetyInput, formatDigits, safetyNumber };

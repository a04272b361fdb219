// This installation's identity on peer links, and the devices it has met. The identity is one
// certificate made once and kept in the page's IndexedDB, so both ends of a later link see the
// same safety number again. A device met before is known by its certificate fingerprint; its
// name and address only find the earlier record when the fingerprint is new (see
// docs/device-identity.md). No DOM.

import { request, done } from './received-store.js';

const DB_NAME = 'dropwave-identity';
const OWN = 'own';
const DEVICES = 'devices';
const CERTIFICATE_KEY = 'certificate';
// A year: the longest lifetime the webview gives (30 days when none is asked for).
const KEY_PARAMS = { name: 'ECDSA', namedCurve: 'P-256', expires: 365 * 24 * 60 * 60 * 1000 };
// A certificate this close to its end is replaced before a link could outlive it.
const RENEW_BEFORE_MS = 24 * 60 * 60 * 1000;
// Bounds on what is kept of a name or an address (they come from the other side).
const MAX_TEXT = 256;


function text(value) {
    return typeof value === 'string' ? value.slice(0, MAX_TEXT) : '';
}

// What the other end is to this installation: `identity` (its fingerprints, as the safety
// number reads them), and the `name` and `address` it came with ('' when unknown).
// Returns { status, record, previous }: "verified" or "known" (met before under this
// identity), "changed" (new identity, but its name, or the address of a verified device,
// belongs to another one met before: `previous`), or "new".
function recognise(devices, { identity, name = '', address = '' }) {
    const record = devices.find((device) => device.identity === identity) || null;
    if (record) {
        return { status: record.verified ? 'verified' : 'known', record, previous: null };
    }
    const previous = devices.find((device) => (name !== '' && device.name === name)
        || (address !== '' && device.verified && device.address === address)) || null;
    return { status: previous ? 'changed' : 'new', record: null, previous };
}

function usable(certificate, now) {
    return certificate !== undefined && certificate !== null && typeof certificate.expires === 'number'
        && certificate.expires - now > RENEW_BEFORE_MS;
}

// Opens the store and loads (or makes once) this installation's certificate.
async function openDeviceIdentity({ indexedDB = globalThis.indexedDB, generate = null, now = () => Date.now() } = {}) {
    const makeCertificate = generate || (() => globalThis.RTCPeerConnection.generateCertificate(KEY_PARAMS));
    const open = indexedDB.open(DB_NAME, 1);
    open.onupgradeneeded = () => {
        open.result.createObjectStore(OWN);
        open.result.createObjectStore(DEVICES, { keyPath: 'identity' });
    };
    const db = await request(open);
    const read = db.transaction(OWN, 'readonly');
    let certificate = await request(read.objectStore(OWN).get(CERTIFICATE_KEY));
    if (!usable(certificate, now())) {
        certificate = await makeCertificate();
        const write = db.transaction(OWN, 'readwrite');
        write.objectStore(OWN).put(certificate, CERTIFICATE_KEY);
        await done(write);
    }

    async function all() {
        const tx = db.transaction(DEVICES, 'readonly');
        const devices = await request(tx.objectStore(DEVICES).getAll());
        return devices.sort((a, b) => b.lastSeen - a.lastSeen);
    }

    async function update(identity, change) {
        const tx = db.transaction(DEVICES, 'readwrite');
        const store = tx.objectStore(DEVICES);
        const record = await request(store.get(identity));
        const next = change(record || null);
        if (next) {
            store.put(next);
        }
        await done(tx);
        return next;
    }

    return {
        certificate,
        all,
        async recognise(peer) {
            return recognise(await all(), peer);
        },
        // Remembers the device as met now, under the name and address it came with.
        remember({ identity, name = '', address = '' }) {
            return update(identity, (record) => ({
                // The pairing secret and the person's own name for it stay.
                ...(record || {}),
                identity,
                name: text(name) || (record ? record.name : ''),
                address: text(address) || (record ? record.address : ''),
                verified: record ? record.verified === true : false,
                firstSeen: record ? record.firstSeen : now(),
                lastSeen: now(),
            }));
        },
        markVerified(identity) {
            return update(identity, (record) => (record ? { ...record, verified: true } : null));
        },
        // The person's own name for the device ('' for none): shown in place of the name it
        // came with, which still finds its record.
        rename(identity, label) {
            return update(identity, (record) => (record ? { ...record, label: text(label).trim() } : null));
        },
        // The pairing secret agreed with the device (64 hex digits).
        setSecret(identity, secret) {
            return update(identity, (record) => (record ? { ...record, secret } : null));
        },
        // Forgets one device, and its pairing secret with it.
        async forget(identity) {
            const tx = db.transaction(DEVICES, 'readwrite');
            tx.objectStore(DEVICES).delete(identity);
            await done(tx);
        },
        async clear() {
            const tx = db.transaction(DEVICES, 'readwrite');
            tx.objectStore(DEVICES).clear();
            await done(tx);
        },
    };
}

export { DB_NAME, KEY_PARAMS, recognise, openDeviceIdentity };

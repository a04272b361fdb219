// The ICE servers of a link: the fixed ones from the settings, and the relays the signaling
// service hands a page for one session.

import { isPlainObject } from './acked-transfer.js';

// Relay entries the signaling service may hand a page for one session.
const RELAY_URL = /^turns?:[^\s,]+$/;
const MAX_RELAY_SERVERS = 4;

function staticIceServers(settings) {
    const servers = [];
    if (typeof settings.stunUrl === 'string' && settings.stunUrl !== '') {
        servers.push({ urls: settings.stunUrl });
    }
    if (typeof settings.turnUrl === 'string' && settings.turnUrl !== '') {
        servers.push({ urls: settings.turnUrl, username: settings.turnUsername, credential: settings.turnCredential });
    }
    return servers;
}

// The entries of a payload's `iceServers` list whose URLs match `pattern` (at most `max`),
// each with only those URLs; `credentials`: only entries with a user name and a credential,
// which they keep.
function iceEntries(payload, pattern, max, credentials) {
    if (!isPlainObject(payload) || !Array.isArray(payload.iceServers)) {
        return [];
    }
    const servers = [];
    for (const entry of payload.iceServers.slice(0, max)) {
        if (!isPlainObject(entry)
            || (credentials && (typeof entry.username !== 'string' || typeof entry.credential !== 'string'))) {
            continue;
        }
        const urls = (Array.isArray(entry.urls) ? entry.urls : [entry.urls])
            .filter((url) => typeof url === 'string' && pattern.test(url));
        if (urls.length > 0) {
            servers.push(credentials ? { urls, username: entry.username, credential: entry.credential } : { urls });
        }
    }
    return servers;
}

// The relay entries of an "ice-servers" event that are well formed: TURN URLs with a user
// name and a credential; anything else in it is left out.
function relayServers(payload) {
    return iceEntries(payload, RELAY_URL, MAX_RELAY_SERVERS, true);
}

export { RELAY_URL, MAX_RELAY_SERVERS, staticIceServers, iceEntries, relayServers };

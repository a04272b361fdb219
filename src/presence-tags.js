// Presence tags: what the page announces to the online service for each remembered device it
// shares a pairing secret with. A tag is the HMAC of the secret and the UTC day, so the service
// can match the two devices without learning who they are or linking them across days. Near
// midnight the neighbouring day's tag goes too, for a peer whose clock is a little off. No DOM.

import { fromHex, hmacSha256, toHex } from './hmac.js';

const TAG_CONTEXT = 'dropwave-presence/1|';
const DAY_MS = 24 * 60 * 60 * 1000;
const HOUR_MS = 60 * 60 * 1000;
// The service's bound on one announcement.
const MAX_TAGS = 64;
const TAG = /^[0-9a-f]{64}$/;

// YYYY-MM-DD of the UTC day holding `ms`.
function utcDay(ms) {
    return new Date(ms).toISOString().slice(0, 10);
}

// The days whose tags are announced at `ms`: today, and the neighbouring day within an hour of
// midnight.
function presenceDays(ms) {
    const start = Math.floor(ms / DAY_MS) * DAY_MS;
    const days = [utcDay(start)];
    if (ms - start < HOUR_MS) {
        days.push(utcDay(start - DAY_MS));
    }
    if (start + DAY_MS - ms <= HOUR_MS) {
        days.push(utcDay(start + DAY_MS));
    }
    return days;
}

// The next moment after `ms` at which presenceDays gives another list.
function nextDaysChange(ms) {
    const start = Math.floor(ms / DAY_MS) * DAY_MS;
    const moments = [start + HOUR_MS, start + DAY_MS - HOUR_MS, start + DAY_MS];
    return moments.find((moment) => moment > ms);
}

// The tag of a secret (64 hex digits) on a day (YYYY-MM-DD), as 64 lowercase hex digits.
async function presenceTag(secret, day, hmac = hmacSha256) {
    const key = fromHex(secret);
    if (!key || key.length === 0) {
        throw new Error('not a pairing secret');
    }
    return toHex(await hmac(key, TAG_CONTEXT + day));
}

// The tags to announce at `ms` for `devices` (records, newest first; those without a
// secret have none): [{ tag, identity }], never more than MAX_TAGS, a device's days all or none.
async function presenceTags(devices, ms, hmac = hmacSha256) {
    const days = presenceDays(ms);
    const tags = [];
    for (const device of devices) {
        if (typeof device.secret !== 'string' || device.secret === '') {
            continue;
        }
        if (tags.length + days.length > MAX_TAGS) {
            break;
        }
        for (const day of days) {
            tags.push({ tag: await presenceTag(device.secret, day, hmac), identity: device.identity });
        }
    }
    return tags;
}

function isTag(value) {
    return typeof value === 'string' && TAG.test(value);
}

export { MAX_TAGS, utcDay, presenceDays, nextDaysChange, presenceTag, presenceTags, isTag };

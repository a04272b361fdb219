// Remembered devices online again without a code: the pairing secret agreed on each link, the
// presence tags announced to the online service, which devices it says are online, and a
// request to connect by tag, asked or answered (docs/signaling-presence.md). No DOM: the views
// show what `events` report.

import { MESSAGE_TYPE, PRESENCE_PROTOCOL, SecretAgreement } from './pairing-secret.js';
import { isTag, nextDaysChange, presenceTags } from './presence-tags.js';

// The service takes 10 announcements a minute, refilled one every 6 s.
const ANNOUNCE_BURST = 10;
const ANNOUNCE_REFILL_MS = 6000;
// A little past the moment the days change, so that the new day is the one computed.
const DAY_SLACK_MS = 1000;

const logFailure = (what) => (error) => console.warn(`${what} failed:`, error);
const PAGE_WORLD = {
    now: () => Date.now(),
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (timer) => clearTimeout(timer),
};

// `emit(name, payload)`: to the online service's connection; `store()`: the device store (or
// null); `autoAccept()`: whether a verified device is let in without asking; `busy()`: a
// session is under way; `world`: now, setTimeout, clearTimeout. `events`: changed() when who
// is online changes; request(record) when one asks to connect; requestEnded() when that request
// is withdrawn or answered; accepted(record) on the asker once the room is made;
// refused(message) on the asker; stored() once a secret is kept.
function createPresence({ emit, store, autoAccept, busy, events, world = PAGE_WORLD }) {
    // Per announced tag, the identity of its device; and the tags the service says are online.
    let tagOwners = new Map();
    const online = new Set();
    let connected = false;
    // The tag set last announced on this connection (sorted, joined), null before the first.
    let announced = null;
    let tokens = ANNOUNCE_BURST;
    let refilledAt = world.now();
    let announceTimer = null;
    let dayTimer = null;
    let known = [];
    let computing = Promise.resolve();
    // The request this page made ({ tag, record }) and the one it is asked ({ tag, record }),
    // and the one it accepted until the service pairs the two ({ record, trusted }).
    let asking = null;
    let asked = null;
    let answered = null;

    function recordOf(identity) {
        return known.find((device) => device.identity === identity) || null;
    }

    // ---- Tags

    // The remembered devices changed (or were read): their tags are computed anew.
    function setDevices(devices) {
        known = devices.slice();
        return recompute();
    }

    function recompute() {
        computing = computing.then(async () => {
            const now = world.now();
            const tags = await presenceTags(known, now);
            tagOwners = new Map(tags.map(({ tag, identity }) => [tag, identity]));
            for (const tag of Array.from(online)) {
                if (!tagOwners.has(tag)) {
                    online.delete(tag);
                }
            }
            world.clearTimeout(dayTimer);
            dayTimer = world.setTimeout(() => {
                recompute();
            }, nextDaysChange(now) - now + DAY_SLACK_MS);
            announce();
            events.changed();
        }).catch(logFailure('Computing the presence tags'));
        return computing;
    }

    function refill() {
        const now = world.now();
        const gained = Math.floor((now - refilledAt) / ANNOUNCE_REFILL_MS);
        if (gained > 0) {
            tokens = Math.min(ANNOUNCE_BURST, tokens + gained);
            refilledAt = tokens === ANNOUNCE_BURST ? now : refilledAt + gained * ANNOUNCE_REFILL_MS;
        }
    }

    // The current tag set goes to the service when it differs from the last one sent, as soon
    // as the service's rate allows.
    function announce() {
        if (!connected || announceTimer !== null) {
            return;
        }
        const tags = Array.from(tagOwners.keys()).sort();
        const key = tags.join(',');
        if (key === announced) {
            return;
        }
        refill();
        if (tokens < 1) {
            const wait = refilledAt + ANNOUNCE_REFILL_MS - world.now();
            announceTimer = world.setTimeout(() => {
                announceTimer = null;
                announce();
            }, Math.max(wait, 0));
            return;
        }
        tokens -= 1;
        announced = key;
        emit('presence-announce', { tags });
    }

    // A new connection to the online service holds no tags yet; one that ended holds none.
    function connectionOpened() {
        connected = true;
        announced = null;
        online.clear();
        asking = null;
        asked = null;
        answered = null;
        announce();
        events.changed();
    }

    function connectionClosed() {
        connected = false;
        world.clearTimeout(announceTimer);
        announceTimer = null;
        online.clear();
        asking = null;
        if (asked) {
            asked = null;
            events.requestEnded();
        }
        events.changed();
    }

    // ---- What the service says

    function onPresence(data) {
        if (!data || !isTag(data.tag) || !tagOwners.has(data.tag)) {
            return;
        }
        if (data.online === true) {
            online.add(data.tag);
        } else {
            online.delete(data.tag);
        }
        events.changed();
    }

    // The identities of the devices online now.
    function onlineIdentities() {
        return new Set(Array.from(online, (tag) => tagOwners.get(tag)));
    }

    // ---- Asking

    function connect(identity) {
        const record = recordOf(identity);
        const tag = Array.from(online).find((t) => tagOwners.get(t) === identity);
        if (!connected || !record || !tag || asking || busy()) {
            return false;
        }
        asking = { tag, record };
        emit('presence-connect', { tag });
        events.changed();
        return true;
    }

    // The device the page is asking, or null.
    function askingFor() {
        return asking ? asking.record : null;
    }

    function onResult(data) {
        if (!data || !asking || data.tag !== asking.tag) {
            return;
        }
        const { record } = asking;
        asking = null;
        events.changed();
        if (data.accepted === true) {
            events.accepted(record);
            return;
        }
        events.refused(typeof data.message === 'string' ? data.message : 'The other device could not be reached.');
    }

    // ---- Being asked

    function onRequest(data) {
        if (!data || !isTag(data.tag)) {
            return;
        }
        const record = recordOf(tagOwners.get(data.tag));
        if (!record || busy() || asking || asked) {
            emit('presence-answer', { tag: data.tag, accept: false });
            return;
        }
        asked = { tag: data.tag, record };
        if (record.verified && autoAccept()) {
            answer(true, true);
            return;
        }
        events.request(record);
    }

    function onCancel(data) {
        if (data && asked && data.tag === asked.tag) {
            asked = null;
            events.requestEnded();
        }
    }

    // `trusted`: let in without asking, as a verified device: the link must show its identity.
    function answer(accept, trusted = false) {
        if (!asked) {
            return null;
        }
        const { tag, record } = asked;
        asked = null;
        emit('presence-answer', { tag, accept });
        events.requestEnded();
        answered = accept ? { record, trusted } : null;
        return record;
    }

    // The device whose request this page accepted, once the service pairs them (peer-joined).
    function takeAnswered() {
        const taken = answered;
        answered = null;
        return taken;
    }

    // ---- The secret, on each link

    // What a new link announces and does: it takes part once the peer says it does too.
    // Returns the agreement, to be told the peer's protocols and who the peer is.
    function linkStarted(link) {
        const agreement = new SecretAgreement({
            send: (message) => {
                try {
                    link.sendControl(message);
                } catch (error) {
                    logFailure('Sending the pairing contribution')(error);
                }
            },
            agreed: (secret) => {
                const devices = store();
                if (!devices || link.closed || !agreement.known) {
                    return;
                }
                devices.setSecret(agreement.known.peerIdentity, secret).then(events.stored,
                    logFailure('Keeping the pairing secret'));
            },
        });
        link.onControl(MESSAGE_TYPE, (message) => {
            agreement.receive(message).catch(logFailure('Agreeing on the pairing secret'));
        });
        return agreement;
    }

    return {
        setDevices, connectionOpened, connectionClosed, onPresence, onlineIdentities, connect, askingFor, onResult,
        onRequest, onCancel, answer, takeAnswered, linkStarted,
        get protocol() {
            return PRESENCE_PROTOCOL;
        },
    };
}

export { createPresence, ANNOUNCE_BURST, ANNOUNCE_REFILL_MS };

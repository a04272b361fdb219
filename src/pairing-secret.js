// The pairing secret two devices share once they have had a session: agreed over the link's
// verified control channel, kept with the remembered device, never sent to the service (see
// docs/device-identity.md). Each side sends 32 random bytes; the secret is the HMAC of both
// under the two identities in a fixed order, so both sides get the same one. No DOM.

import { fromHex, hmacSha256, toHex } from './hmac.js';

// The name a page announces among its protocols when it takes part; only such a peer is
// sent the secret message.
const PRESENCE_PROTOCOL = 'presence/1';
const MESSAGE_TYPE = 'pairing_secret';
const SECRET_CONTEXT = 'dropwave-pairing/1|';
const CHECK_CONTEXT = 'dropwave-pairing-check/1';
const SHARE_BYTES = 32;
const HEX64 = /^[0-9a-f]{64}$/;

function newShare(random = (bytes) => globalThis.crypto.getRandomValues(bytes)) {
    return toHex(random(new Uint8Array(SHARE_BYTES)));
}

// What proves, without showing it, which secret a side holds already.
async function checkOf(secret, hmac = hmacSha256) {
    return toHex(await hmac(fromHex(secret), CHECK_CONTEXT));
}

// The secret of two contributions, the same whichever side computes it: the contributions
// are ordered by their sides' identities (by the contributions when those are equal).
async function combineShares(own, peer, hmac = hmacSha256) {
    const first = own.identity < peer.identity || (own.identity === peer.identity && own.share <= peer.share);
    const [low, high] = first ? [own, peer] : [peer, own];
    const key = fromHex(low.share + high.share);
    return toHex(await hmac(key, `${SECRET_CONTEXT}${low.identity}|${high.identity}`));
}

// The message's contribution and check, or null when it is not a well-formed one.
function readMessage(message) {
    if (message === null || typeof message !== 'object' || message.type !== MESSAGE_TYPE
        || typeof message.share !== 'string' || !HEX64.test(message.share)) {
        return null;
    }
    const check = typeof message.check === 'string' && HEX64.test(message.check) ? message.check : null;
    return { share: message.share, check };
}

// One link's agreement. `send(message)` puts a control message on the link; `agreed(secret)`
// is told the secret once both contributions are in. Both sides decide alike from the two
// messages: when both hold the same secret already (equal checks) it stays, otherwise the
// new one replaces it.
class SecretAgreement {
    constructor({ send, agreed, hmac = hmacSha256, random = undefined }) {
        this.send = send;
        this.agreed = agreed;
        this.hmac = hmac;
        this.share = newShare(random);
        this.peerSpeaks = false;
        // { ownIdentity, peerIdentity, stored } once the other device is known.
        this.known = null;
        this.sending = false;
        this.sent = null;
        this.received = null;
        this.done = false;
    }

    // The peer's protocol list arrived.
    protocols(names) {
        this.peerSpeaks = Array.isArray(names) && names.includes(PRESENCE_PROTOCOL);
        return this.maybeSend();
    }

    // The safety number is computed and the other device is the remembered one: its record's
    // secret (or null) is `stored`.
    identified(ownIdentity, peerIdentity, stored) {
        if (this.known || !ownIdentity || !peerIdentity) {
            return Promise.resolve();
        }
        this.known = { ownIdentity, peerIdentity, stored: typeof stored === 'string' && HEX64.test(stored) ? stored : null };
        return this.maybeSend();
    }

    // A secret message from the peer; one per link counts.
    receive(message) {
        const read = readMessage(message);
        if (!read || this.received) {
            return Promise.resolve();
        }
        this.received = read;
        return this.maybeFinish();
    }

    async maybeSend() {
        if (this.sending || !this.peerSpeaks || !this.known) {
            return;
        }
        this.sending = true;
        const message = { type: MESSAGE_TYPE, share: this.share };
        if (this.known.stored) {
            message.check = await checkOf(this.known.stored, this.hmac);
        }
        this.send(message);
        this.sent = { share: this.share, check: message.check || null };
        await this.maybeFinish();
    }

    async maybeFinish() {
        if (this.done || !this.sent || !this.received || !this.known) {
            return;
        }
        this.done = true;
        const { ownIdentity, peerIdentity, stored } = this.known;
        if (stored && this.sent.check !== null && this.sent.check === this.received.check) {
            this.agreed(stored);
            return;
        }
        const secret = await combineShares({ identity: ownIdentity, share: this.sent.share },
            { identity: peerIdentity, share: this.received.share }, this.hmac);
        this.agreed(secret);
    }
}

export { PRESENCE_PROTOCOL, MESSAGE_TYPE, newShare, checkOf, combineShares, readMessage, SecretAgreement };

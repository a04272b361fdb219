// What the page holds for one peer: the link to it, who it is, whether it was let in, and
// what waits to be sent to it. The list holds the sessions of the moment (one at most today).

class Session {
    constructor() {
        // The link to the other page, while there is one; a link that ended is closed and
        // reports nothing more.
        this.link = null;
        // The other side's name and address where known (LAN).
        this.name = '';
        this.address = '';
        // The link whose safety number is shown.
        this.safetyShownFor = null;
        // The other end of the live link: { link, peer: { identity, name, address }, comparable }.
        this.peer = null;
        // Whether that device was verified (its safety number compared).
        this.verified = false;
        // On a sharer: the identity a joiner was let in as without asking.
        this.expectedIdentity = null;
        // The remembered device reached by its presence tag: a link with another identity is
        // a changed one, said as such.
        this.rememberedAs = null;
        // The link's agreement on a pairing secret, where devices are remembered.
        this.agreement = null;
        // What is sent waits while the other device is looked up ('checking') and while a
        // changed number is shown ('changed'); it goes once the person continues, or never.
        this.sendHold = null;
        this.heldSends = [];
        // A device asking to join this shared device, until its person answers.
        this.consent = null;
        // Direct transfers the end of the current link (or of its connection) cut off.
        this.directCutOff = 0;
    }

    // From the moment both channels open until the session ends.
    get live() {
        return this.link !== null && this.link.live;
    }

    // `send` runs now, or once nothing holds what is sent.
    whenSendable(send) {
        if (this.sendHold) {
            this.heldSends.push(send);
        } else {
            send();
        }
    }

    // Lets go what waited; the caller says the controls are usable again.
    releaseSends() {
        this.sendHold = null;
        for (const send of this.heldSends.splice(0)) {
            send();
        }
    }

    // Forgets who the link's other end is: a new link starts unknown.
    clearIdentity() {
        this.safetyShownFor = null;
        this.peer = null;
        this.expectedIdentity = null;
        this.verified = false;
        this.sendHold = null;
        this.heldSends.length = 0;
    }
}

// The state of no session: read where there is none, never written.
const NO_SESSION = Object.freeze(Object.assign(new Session(), { heldSends: Object.freeze([]) }));

// Who the session's peer is, where known (LAN); no session has nobody to forget.
function setPeer(session, name, address) {
    if (session !== NO_SESSION) {
        session.name = name;
        session.address = address;
    }
}

class SessionList {
    constructor() {
        this.sessions = [];
    }

    // The session of the moment, or NO_SESSION.
    get current() {
        return this.sessions.length > 0 ? this.sessions[0] : NO_SESSION;
    }

    // The session of the moment, made when there is none.
    open() {
        if (this.sessions.length === 0) {
            this.sessions.push(new Session());
        }
        return this.sessions[0];
    }

    close(session) {
        this.sessions = this.sessions.filter((s) => s !== session);
    }
}

export { Session, SessionList, NO_SESSION, setPeer };

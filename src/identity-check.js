// Who is at the other end of a session's link: its safety number, whether it is a device met
// before (and verified), and what is held back until that is known.

import { logFailure } from './dom.js';
import { endIdentity, safetyNumber } from './safety-number.js';
import { NO_SESSION } from './session.js';

const RETRY_MS = 500;

// `sessions`: the session list; `header`, `chat`, `devices`: the views; `events`:
// verified(session) once it is known whether the session's device is verified; turnAway(name)
// for a joiner let in as a verified device that came with another certificate; known(link,
// record) (optional) once the other end is remembered under a safety number shown.
function createIdentityCheck({ sessions, header, chat, devices, events }) {
    // The code comes from the certificates this link really uses; a link ended meanwhile
    // leaves the view to its successor.
    function show(link) {
        const session = sessions.current;
        header.showPeerName(session, false);
        if (!link || session.safetyShownFor === link) {
            return;
        }
        session.safetyShownFor = link;
        const { local, remote } = link.descriptions();
        safetyNumber(local, remote).then((code) => {
            if (link.closed) {
                return;
            }
            if (!code) {
                // A description not in place yet: look again shortly.
                session.safetyShownFor = null;
                setTimeout(() => {
                    if (!link.closed) {
                        show(link);
                    }
                }, RETRY_MS);
                return;
            }
            header.showSafetyNumber(code);
            recognisePeer(session, link, remote);
        }, (error) => {
            logFailure('Computing the safety number')(error);
            if (link.closed) {
                return;
            }
            // Without a number nothing can be compared; the certificate still finds a device
            // met before, and what waits goes (or stays held) as that lookup says.
            header.showSafetyNumberFailed();
            recognisePeer(session, link, remote, false);
        });
    }

    function clear(session) {
        if (session !== NO_SESSION) {
            session.clearIdentity();
        }
        header.clear();
        chat.setSendingEnabled(true);
        devices.refresh();
    }

    function releaseSends(session) {
        session.sendHold = null;
        chat.setSendingEnabled(true);
        session.releaseSends();
    }

    // The other end's certificate says which device it is; its name and address only find the
    // record of a device met before when the certificate is new. `comparable`: a safety
    // number is shown, so the device can be marked as verified.
    function recognisePeer(session, link, remoteSdp, comparable = true) {
        const identity = endIdentity(remoteSdp);
        const expected = session.expectedIdentity;
        const store = devices.identity;
        if (!store || !identity) {
            releaseSends(session);
            return;
        }
        const peer = { identity, name: session.name, address: session.address };
        store.recognise(peer).then((found) => {
            if (link.closed || link !== sessions.current.link) {
                return;
            }
            if (expected !== null && identity !== expected) {
                events.turnAway(session.name);
                return;
            }
            session.peer = { link, peer, comparable };
            const reached = session.rememberedAs;
            if (found.status === 'changed' || (reached && reached.identity !== identity)) {
                showChangedIdentity(session, found.previous || reached);
                return;
            }
            store.remember(peer).then((record) => remembered(link, record, comparable),
                logFailure('Remembering the other device'));
            session.verified = found.status === 'verified';
            header.showVerified(session, session.verified, comparable);
            events.verified(session);
            releaseSends(session);
        }, (error) => {
            logFailure('Looking up the other device')(error);
            releaseSends(session);
        });
    }

    function remembered(link, record, comparable) {
        devices.refresh();
        if (comparable && record && events.known && !link.closed) {
            events.known(link, record);
        }
    }

    function markVerified() {
        const session = sessions.current;
        const known = session.peer;
        const store = devices.identity;
        if (!known || !known.comparable || !store) {
            return;
        }
        store.remember(known.peer).then(() => store.markVerified(known.peer.identity)).then(() => {
            if (sessions.current.peer === known) {
                sessions.current.verified = true;
                header.showVerified(sessions.current, true);
                events.verified(sessions.current);
            }
            devices.refresh();
        }, logFailure('Marking the device as verified'));
    }

    // A new certificate under the name (or verified address) of a device met before: said
    // plainly, and nothing goes out until the person chooses to continue.
    function showChangedIdentity(session, previous) {
        session.sendHold = 'changed';
        chat.setSendingEnabled(false);
        header.showChangedIdentity(previous);
    }

    function acceptChanged() {
        const session = sessions.current;
        const known = session.peer;
        if (!known || session.sendHold !== 'changed') {
            return;
        }
        header.acceptChangedIdentity(known.comparable);
        devices.identity.remember(known.peer).then((record) => remembered(known.link, record, known.comparable),
            logFailure('Remembering the other device'));
        releaseSends(session);
    }

    return { show, clear, markVerified, acceptChanged };
}

export { createIdentityCheck };

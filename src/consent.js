// A shared device lets nobody in unasked: a device that asks to connect waits for its person's
// answer (or a verified device gets in without asking, where the sharer chose so).

import { isolatedName } from './dom.js';

// How long a sharer's person has to accept a device that asks to connect.
const CONSENT_TIMEOUT_MS = 30000;
const UNKNOWN_ADDRESS = 'an unknown address';

// `sessions`: the session list (the request is the session's); `lan`, `devices`: the views;
// `updateStatus(...parts)`: the status line; `events`: accepted(peerId) makes the link.
function createConsent({ sessions, lan, devices, updateStatus, events }) {
    // Parts for updateStatus: the name the asker gave, and always the address it asks from,
    // set apart from anything the name claims.
    function describeAsker(request) {
        const address = isolatedName(request.address);
        address.className = 'lan-address';
        return request.name ? ['"', isolatedName(request.name), '" (', address, ')'] : [address];
    }

    function ask(connection, data) {
        end();
        const request = {
            connection,
            peerId: data.peerId,
            address: typeof data.address === 'string' && data.address ? data.address : UNKNOWN_ADDRESS,
            name: typeof data.name === 'string' ? data.name : '',
        };
        request.timer = setTimeout(() => answer(request, 'timeout'), CONSENT_TIMEOUT_MS);
        request.onDisconnect = () => end();
        connection.on('disconnect', request.onDisconnect);
        sessions.open().consent = request;
        const trusted = devices.verifiedNamed(request.name);
        if (devices.autoAccept() && trusted) {
            answer(request, 'accept', trusted.identity);
            return;
        }
        lan.showConsent([...describeAsker(request), ' wants to connect to this device.']);
        updateStatus('Connection request from ', ...describeAsker(request), ': accept or decline.');
    }

    function end() {
        const session = sessions.current;
        const request = session.consent;
        lan.hideConsent();
        if (request) {
            session.consent = null;
            clearTimeout(request.timer);
            request.connection.off('disconnect', request.onDisconnect);
        }
    }

    // `reply`: 'accept', 'decline' or 'timeout'. Declining leaves sharing on. `trustedAs`: the
    // identity of the verified device the asker was let in as without asking; the link must
    // show that very identity.
    function answer(request, reply, trustedAs = null) {
        if (!request || request !== sessions.current.consent) {
            return;
        }
        end();
        if (reply === 'accept') {
            const session = sessions.current;
            session.name = request.name || request.address;
            session.address = request.address === UNKNOWN_ADDRESS ? '' : request.address;
            updateStatus('Accepted ', ...(trustedAs ? ['verified device '] : []), ...describeAsker(request), '. Connecting...');
            events.accepted(request.peerId);
            sessions.current.expectedIdentity = trustedAs;
            return;
        }
        request.connection.emit('decline-peer', { target: request.peerId, reason: reply === 'timeout' ? 'timeout' : 'declined' });
        if (reply === 'timeout') {
            updateStatus('No answer in time: ', ...describeAsker(request), ' was turned away. Still sharing.');
        } else {
            updateStatus('Declined ', ...describeAsker(request), '. Still sharing.');
        }
    }

    return { ask, end, answer };
}

export { createConsent, CONSENT_TIMEOUT_MS };

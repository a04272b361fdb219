// The connected view's header: who is at the other end, the safety number, whether the
// device is verified, the warning for a changed identity, and End Session.

import { isolatedName, makeIcon } from './dom.js';

// Where no safety number could be computed (no WebCrypto digest): said in its place.
const SAFETY_NUMBER_FAILED_TEXT = 'could not be computed';
const SAFETY_NUMBER_FAILED_HINT = 'This device could not compute the safety number, so nobody can compare it: '
    + 'someone in between cannot be ruled out. Files and messages go unchecked.';

// `events`: verify(), acceptChanged(), end().
function createSessionHeader(el, events) {
    const hintText = el.safetyNumberHint.textContent;

    // The session's name, and a LAN peer's address beside it (styles.css).
    function showPeerName(session, verified) {
        const { name, address } = session;
        el.peerNameLine.replaceChildren();
        if (name) {
            el.peerNameLine.append('Connected with ', isolatedName(name));
            if (verified) {
                const badge = document.createElement('span');
                badge.className = 'verified-badge';
                badge.append(makeIcon('fa-solid fa-circle-check'), ' Verified');
                el.peerNameLine.append(badge);
            }
        }
        if (name && address && address !== name) {
            el.peerNameLine.dataset.address = address;
        } else {
            delete el.peerNameLine.dataset.address;
        }
        el.peerNameLine.classList.toggle('hidden', !name);
    }

    function showSafetyNumber(code) {
        el.safetyNumberCode.textContent = code;
        el.safetyNumberLine.classList.remove('hidden');
        el.safetyNumberHint.classList.remove('hidden');
    }

    function showSafetyNumberFailed() {
        el.safetyNumberCode.textContent = SAFETY_NUMBER_FAILED_TEXT;
        el.safetyNumberLine.classList.remove('hidden');
        el.safetyNumberLine.classList.add('unavailable');
        el.safetyNumberHint.textContent = SAFETY_NUMBER_FAILED_HINT;
        el.safetyNumberHint.classList.remove('hidden');
    }

    // `comparable`: a safety number is shown, so the device can be marked as verified.
    function showVerified(session, verified, comparable = true) {
        el.verifiedBadge.classList.toggle('hidden', !verified);
        el.verifyDeviceBtn.classList.toggle('hidden', verified || !comparable);
        showPeerName(session, verified);
    }

    // A new certificate under the name (or verified address) of a device met before.
    function showChangedIdentity(previous) {
        const known = previous.name ? isolatedName(previous.name) : previous.address;
        el.identityWarningText.replaceChildren('This is not the device you met before as ', known,
            ': its safety number is different. It may be the same device set up anew, or someone else. '
            + 'Compare the number with the other person before you continue. Nothing is sent until you do.');
        el.identityWarning.classList.remove('hidden');
        el.verifyDeviceBtn.classList.add('hidden');
    }

    function acceptChangedIdentity(comparable) {
        el.identityWarning.classList.add('hidden');
        el.verifyDeviceBtn.classList.toggle('hidden', !comparable);
    }

    function clear() {
        el.safetyNumberCode.textContent = '';
        el.safetyNumberLine.classList.remove('unavailable');
        el.safetyNumberHint.textContent = hintText;
        for (const line of [el.peerNameLine, el.safetyNumberLine, el.safetyNumberHint, el.verifiedBadge,
            el.verifyDeviceBtn, el.identityWarning]) {
            line.classList.add('hidden');
        }
        el.peerNameLine.textContent = '';
    }

    function listen() {
        el.endSessionBtn.addEventListener('click', events.end);
        el.verifyDeviceBtn.addEventListener('click', events.verify);
        el.identityAcceptBtn.addEventListener('click', events.acceptChanged);
        el.identityEndBtn.addEventListener('click', events.end);
    }

    return {
        showPeerName, showSafetyNumber, showSafetyNumberFailed, showVerified, showChangedIdentity, acceptChangedIdentity,
        clear, listen,
    };
}

export { createSessionHeader };

// The page a LAN sharer's server gives a browser: whose share it is, the name this device asks
// under, Ask to Connect, and Cancel while the sharer's person decides.

import { hideElement, isolatedName, showElement } from './dom.js';

// The sharer's server passes a name on only within this many UTF-8 bytes.
const MAX_NAME_BYTES = 64;
const CONTROL = /[\u0000-\u001f\u007f]/;
const MOBILE = /Android|iPhone|iPad|iPod|Mobile/;
const PLATFORMS = [[/^Win/i, 'Windows'], [/^Mac|macOS/i, 'macOS'], [/CrOS|Chrome OS/i, 'ChromeOS'], [/Linux/i, 'Linux']];

// A name for this device when its person types none: "Phone" on a phone, otherwise the
// browser's platform.
function defaultJoinName(nav) {
    const agent = nav && typeof nav.userAgent === 'string' ? nav.userAgent : '';
    const hints = nav && nav.userAgentData ? nav.userAgentData : null;
    if ((hints && hints.mobile === true) || MOBILE.test(agent)) {
        return 'Phone';
    }
    const platform = (hints && typeof hints.platform === 'string' && hints.platform)
        || (nav && typeof nav.platform === 'string' ? nav.platform : '');
    const known = PLATFORMS.find(([pattern]) => pattern.test(platform) || pattern.test(agent));
    return known ? `Browser on ${known[1]}` : 'Browser';
}

// The name to ask under, or an error text: blanks around it go, and it must be what the
// sharer's server passes on (else it would show the address alone).
function checkJoinName(typed, fallback) {
    const name = String(typed).trim() || fallback;
    if (CONTROL.test(name)) {
        return { error: 'The name may not hold control characters.' };
    }
    if (new TextEncoder().encode(name).length > MAX_NAME_BYTES) {
        return { error: `The name is too long: at most ${MAX_NAME_BYTES} bytes.` };
    }
    return { name };
}

// `sharerName`: the sharer's name from the server ('' when it gives none); `events`: ask(name),
// cancel(); `updateStatus(...parts)`: the status line.
function createLanJoinView(el, doc, sharerName, updateStatus, events) {
    const fallback = defaultJoinName(doc.defaultView ? doc.defaultView.navigator : null);

    // Shown in place of the mode tabs and both mode cards: this page joins this one share.
    function show() {
        hideElement(el.modeSelector);
        hideElement(el.onlineModeView);
        hideElement(el.lanModeView);
        showElement(el.lanJoinView);
        el.lanJoinTitle.replaceChildren(...(sharerName
            ? [isolatedName(sharerName), ' is sharing on this network']
            : ['A device is sharing on this network']));
        if (el.lanJoinName.placeholder === '') {
            el.lanJoinName.placeholder = fallback;
        }
        setAsking(false);
    }

    function setAsking(asking) {
        el.lanJoinName.disabled = asking;
        el.lanJoinAskBtn.disabled = asking;
        el.lanJoinCancelBtn.classList.toggle('hidden', !asking);
    }

    function ask() {
        const checked = checkJoinName(el.lanJoinName.value, fallback);
        if (checked.error) {
            updateStatus(checked.error);
            return;
        }
        setAsking(true);
        events.ask(checked.name);
    }

    function listen() {
        el.lanJoinAskBtn.addEventListener('click', ask);
        el.lanJoinName.addEventListener('keydown', (event) => {
            if (event.key === 'Enter' && !el.lanJoinAskBtn.disabled) {
                event.preventDefault();
                ask();
            }
        });
        el.lanJoinCancelBtn.addEventListener('click', events.cancel);
    }

    return { show, setAsking, listen };
}

export { createLanJoinView, defaultJoinName, checkJoinName };

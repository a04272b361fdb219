// The setup view: the status line, the mode tabs, the online card with its session code, the
// notice an ended session leaves, and which of the two views shows.

import { copyText as copyToClipboard } from './clipboard.js';
import { hideElement, logFailure, showElement } from './dom.js';
import { linkCodeSvg, shareLink } from './share-link.js';

const COPIED_SHOWN_MS = 1500;
const ENDING_TEXTS = {
    you: 'You ended the session.',
    peer: 'The other person ended the session.',
    left: 'The other person left the session.',
    lost: 'The connection to the other person was lost.',
    closed: 'The other person closed the app, which ended the session.',
};

// The lasting words for an ended session: who ended it, and what it cut off.
function describeEnding(cause, interrupted) {
    const base = ENDING_TEXTS[cause] || ENDING_TEXTS.lost;
    if (interrupted === 0) {
        return base;
    }
    return `${base} ${interrupted} ${interrupted === 1 ? 'transfer was' : 'transfers were'} interrupted.`;
}

// `serviceUrl`: the online signaling service, which links name; `events`: online(), lan(),
// create(), cancelCode(), join(code text), showHistory(), back().
function createSetupView(el, serviceUrl, events) {
    // Texts, and elements such as isolated names.
    function updateStatus(...parts) {
        el.statusMessage.replaceChildren(...parts);
    }

    function switchModeView(mode) {
        hideElement(el.onlineModeView);
        hideElement(el.lanModeView);
        el.selectOnlineBtn.classList.remove('active');
        el.selectLanBtn.classList.remove('active');
        if (mode === 'online') {
            el.selectOnlineBtn.classList.add('active');
            showElement(el.onlineModeView);
        } else {
            el.selectLanBtn.classList.add('active');
            showElement(el.lanModeView);
        }
    }

    function setButtonsEnabled(enabled) {
        el.createSessionBtn.disabled = !enabled;
        el.joinSessionBtn.disabled = !enabled;
    }

    // The setup view scrolls as one page; the connected view keeps the window's height, and
    // its history scrolls inside it.
    function scrollAsPage(on) {
        el.appContainer.classList.toggle('page-scrolls', on);
    }

    function showCode(code) {
        el.sessionCodeText.textContent = code;
        showShareLink(code);
        el.sessionCodeDisplay.classList.remove('hidden');
    }

    // The link and QR code beside a new code, where the service has a web address.
    let shownLink = null;
    function showShareLink(code) {
        shownLink = shareLink(serviceUrl, code);
        el.shareLinkBox.classList.toggle('hidden', shownLink === null);
        el.shareLinkText.textContent = shownLink || '';
        el.shareLinkQr.replaceChildren();
        const link = shownLink;
        if (link !== null) {
            linkCodeSvg(document, link).then((svg) => {
                if (svg !== null && shownLink === link) {
                    el.shareLinkQr.replaceChildren(svg);
                    // The code, the link and its QR code in view together, as far as they fit.
                    el.shareLinkBox.scrollIntoView({ block: 'nearest' });
                }
            }, logFailure('Drawing the link as a QR code'));
        }
    }

    // A code put in the join field for the person to see (a link's).
    function setJoinCode(code) {
        el.joinCodeInput.value = code;
    }

    // A code that served its session, or never will, is never shown again.
    function forgetCode() {
        el.sessionCodeDisplay.classList.add('hidden');
        el.sessionCodeText.textContent = '';
        shownLink = null;
    }

    // The join field itself says why its code led nowhere, until it is changed.
    function markJoinCode(text) {
        el.joinCodeInput.classList.add('invalid');
        el.joinCodeInput.setAttribute('aria-invalid', 'true');
        el.joinCodeError.textContent = text;
        el.joinCodeError.classList.remove('hidden');
    }

    function clearJoinMark() {
        el.joinCodeInput.classList.remove('invalid');
        el.joinCodeInput.removeAttribute('aria-invalid');
        el.joinCodeError.textContent = '';
        el.joinCodeError.classList.add('hidden');
    }

    // Without the public server, the LAN tab is pointed out (where the platform has it).
    function showOfflineHint(shown) {
        el.offlineHint.classList.toggle('hidden', !shown);
    }

    // The connected view in place of this one.
    function showConnected() {
        clearNotice();
        showHistory();
    }

    function showHistory() {
        hideElement(el.setupView);
        showElement(el.connectedView);
        scrollAsPage(false);
    }

    function showSetup() {
        hideElement(el.connectedView);
        showElement(el.setupView);
        scrollAsPage(true);
    }

    // A notice of something over: gone once the person starts something new.
    function clearNotice() {
        el.endedNotice.classList.add('hidden');
    }

    // Back to a fresh setup view.
    function reset() {
        showSetup();
        forgetCode();
        el.joinCodeInput.value = '';
        clearJoinMark();
        setButtonsEnabled(true);
    }

    // `withHistory`: the notice offers the ended session's history. `text`: words, or parts
    // such as isolated names.
    function showNotice(text, withHistory, parts = null) {
        el.endedText.textContent = text;
        el.endedLine.textContent = text;
        el.showEndedSessionBtn.classList.toggle('hidden', !withHistory);
        el.endedNotice.classList.remove('hidden');
        if (parts) {
            el.endedText.replaceChildren(...parts);
        }
    }

    function showEndedNotice(cause, interrupted) {
        showNotice(describeEnding(cause, interrupted), true);
    }

    // A short word beside the copy button says whether the text reached the clipboard.
    let copiedTimer = null;
    function showCopyResult(button, text) {
        let note = button.parentElement.querySelector('.copy-note');
        if (!note) {
            note = document.createElement('span');
            note.className = 'copy-note';
            note.setAttribute('role', 'status');
            button.after(note);
        }
        note.textContent = text;
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => note.remove(), COPIED_SHOWN_MS);
    }

    function copyText(text, button) {
        copyToClipboard(text).then((copied) => {
            button.focus();
            showCopyResult(button, copied ? 'Copied' : 'Copy failed');
        });
    }

    function onJoinKeyDown(event) {
        if (event.key === 'Enter' && !el.joinSessionBtn.disabled) {
            event.preventDefault();
            events.join(el.joinCodeInput.value);
        }
    }

    // The LAN tab only where the platform has the LAN.
    function offerLan(present) {
        el.selectLanBtn.classList.toggle('hidden', !present);
    }

    function listen() {
        el.selectOnlineBtn.addEventListener('click', events.online);
        el.selectLanBtn.addEventListener('click', events.lan);
        el.createSessionBtn.addEventListener('click', events.create);
        el.cancelCodeBtn.addEventListener('click', events.cancelCode);
        el.useLanBtn.addEventListener('click', events.lan);
        el.joinSessionBtn.addEventListener('click', () => events.join(el.joinCodeInput.value));
        el.joinCodeInput.addEventListener('keydown', onJoinKeyDown);
        el.joinCodeInput.addEventListener('input', clearJoinMark);
        el.copyCodeBtn.addEventListener('click', () => copyText(el.sessionCodeText.textContent, el.copyCodeBtn));
        el.copyLinkBtn.addEventListener('click', () => copyText(el.shareLinkText.textContent, el.copyLinkBtn));
        el.showEndedSessionBtn.addEventListener('click', events.showHistory);
        el.dismissNoticeBtn.addEventListener('click', clearNotice);
        el.backToSetupBtn.addEventListener('click', events.back);
    }

    return {
        updateStatus, switchModeView, setButtonsEnabled, showCode, setJoinCode, forgetCode, markJoinCode, clearJoinMark,
        showOfflineHint, showConnected, showHistory, showSetup, reset, showNotice, clearNotice, showEndedNotice, offerLan,
        copyText, listen,
    };
}

export { createSetupView, describeEnding };

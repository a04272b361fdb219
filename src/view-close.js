// Closing the window: the host hears what closing now would lose, and asks the page before it
// closes while something would; the question is the page's own dialog.

import { logFailure } from './dom.js';
import { GOODBYE_GRACE_MS } from './peer-link.js';

// While a session lives the host asks the page too, though closing loses nothing: the page
// says goodbye to the other one before the window goes. The words are the host's own
// question's, should the page not answer.
const SESSION_REASON = 'the session with the other person ends';

// `guard`: the platform's close guard, or null where the platform has none; `closeLoss()`: the
// loss in words, empty when nothing; `session.live()`: whether a session lives;
// `session.goodbye()`: tells the other page that this window closes, true when it was sent.
function createCloseGuard(el, guard, closeLoss, session) {
    // The host hears of a change once per burst of them.
    let told = '';
    let timer = null;

    function update() {
        if (timer !== null || !guard) {
            return;
        }
        timer = setTimeout(() => {
            timer = null;
            const reason = closeLoss() || (session.live() ? SESSION_REASON : '');
            if (reason !== told) {
                told = reason;
                guard.set(reason).catch(logFailure('Setting the close guard'));
            }
        }, 0);
    }

    // The goodbye goes first, and is given a moment on its way.
    function closeWindow() {
        const said = session.goodbye();
        setTimeout(() => {
            guard.closeWindow().catch(logFailure('Closing the window'));
        }, said ? GOODBYE_GRACE_MS : 0);
    }

    function onCloseRequested() {
        const reason = closeLoss();
        if (reason === '') {
            closeWindow();
            return;
        }
        el.closeDialogText.textContent = `Close the window? ${reason.charAt(0).toUpperCase()}${reason.slice(1)}.`;
        el.closeDialog.classList.remove('hidden');
        el.closeStayBtn.focus();
    }

    function listen() {
        if (!guard) {
            return;
        }
        guard.onCloseRequested(onCloseRequested);
        el.closeStayBtn.addEventListener('click', () => el.closeDialog.classList.add('hidden'));
        el.closeAnywayBtn.addEventListener('click', closeWindow);
    }

    return { update, listen };
}

export { createCloseGuard };

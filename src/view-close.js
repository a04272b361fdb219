// Closing the window: the host hears what closing now would lose, and asks the page before it
// closes while something would; the question is the page's own dialog.

import { logFailure } from './dom.js';

// `guard`: the platform's close guard, or null where the platform has none; `closeLoss()`: the
// loss in words, empty when nothing.
function createCloseGuard(el, guard, closeLoss) {
    // The host hears of a change once per burst of them.
    let told = '';
    let timer = null;

    function update() {
        if (timer !== null || !guard) {
            return;
        }
        timer = setTimeout(() => {
            timer = null;
            const reason = closeLoss();
            if (reason !== told) {
                told = reason;
                guard.set(reason).catch(logFailure('Setting the close guard'));
            }
        }, 0);
    }

    function onCloseRequested() {
        const reason = closeLoss();
        if (reason === '') {
            guard.closeWindow().catch(logFailure('Closing the window'));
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
        el.closeAnywayBtn.addEventListener('click', () => {
            guard.closeWindow().catch(logFailure('Closing the window'));
        });
    }

    return { update, listen };
}

export { createCloseGuard };

// The conversation: its history (messages and the file items the file view puts there), the
// line to write in, the file and folder choosers beside it, and its ended state.

import { linkParts } from './chat-links.js';
import { copyText } from './clipboard.js';
import { isolatedName, logFailure, makeIcon } from './dom.js';

const LIVE_TITLE = 'Live Session';
const ENDED_TITLE = 'Session ended';
// How long a message's Copy button says how the copy went.
const COPY_RESULT_SHOWN_MS = 1500;
const COPY_LABEL = 'Copy message';

// `links`: the host's opener ({ open(url) }), or null in a plain browser, where a link opens in
// a new tab. `events`: send(text), chooseFiles(), filesChosen(files), chooseFolder(),
// folderChosen(files).
function createChatView(el, links, events) {
    // The connected view shows an ended session's history.
    let viewingEnded = false;

    function scrollToEnd() {
        el.chatHistory.scrollTop = el.chatHistory.scrollHeight;
    }

    // Many items may come at once: the history is laid out and scrolled once per frame.
    let scrollPending = false;
    function scrollSoon() {
        if (!scrollPending) {
            scrollPending = true;
            window.requestAnimationFrame(() => {
                scrollPending = false;
                scrollToEnd();
            });
        }
    }

    // A link the person has to click: through the host's opener where there is one.
    function makeLink({ text, href }) {
        const link = document.createElement('a');
        link.href = href;
        link.textContent = text;
        if (links) {
            link.addEventListener('click', (event) => {
                event.preventDefault();
                links.open(href).catch(logFailure(`Opening ${href}`));
            });
        } else {
            link.target = '_blank';
            link.rel = 'noopener noreferrer';
        }
        return link;
    }

    function showCopyResult(button, copied) {
        const label = copied ? 'Copied' : 'Copy failed';
        button.replaceChildren(makeIcon(copied ? 'fa-solid fa-check' : 'fa-solid fa-xmark'));
        button.setAttribute('aria-label', label);
        button.title = label;
        clearTimeout(button.copyTimer);
        button.copyTimer = setTimeout(() => {
            button.replaceChildren(makeIcon('fa-solid fa-copy'));
            button.setAttribute('aria-label', COPY_LABEL);
            button.title = COPY_LABEL;
        }, COPY_RESULT_SHOWN_MS);
    }

    function makeCopyButton(text) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'copy-message-btn';
        button.setAttribute('aria-label', COPY_LABEL);
        button.title = COPY_LABEL;
        button.append(makeIcon('fa-solid fa-copy'));
        button.addEventListener('click', () => {
            copyText(text).then((copied) => showCopyResult(button, copied));
        });
        return button;
    }

    // The text as it came, never read as markup; its http and https URLs as links.
    function addText(text, direction) {
        const item = document.createElement('div');
        item.className = `chat-message ${direction}`;
        const body = document.createElement('span');
        body.className = 'chat-text';
        for (const part of linkParts(text)) {
            body.append(part.href ? makeLink(part) : part.text);
        }
        item.append(body, makeCopyButton(text));
        el.chatHistory.append(item);
        scrollToEnd();
    }

    // Where a session ended, before whatever the next one brings: who it was with, and when.
    function addDivider(peerName, endedAt) {
        const divider = document.createElement('div');
        divider.className = 'session-divider';
        divider.setAttribute('role', 'separator');
        const time = endedAt.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
        const text = document.createElement('span');
        text.append('Session with ', peerName ? isolatedName(peerName) : 'the other device', ` ended at ${time}`);
        divider.append(text);
        divider.dataset.peer = peerName;
        el.chatHistory.append(divider);
        scrollToEnd();
    }

    // An item of the file view, at the end of the history.
    function append(element) {
        el.chatHistory.append(element);
        scrollSoon();
    }

    // Live, or (with `ended`) showing an ended session's history.
    function setEnded(ended) {
        viewingEnded = ended;
        el.chatContainer.classList.toggle('ended', ended);
        el.chatInputArea.classList.toggle('hidden', ended);
        el.endedBar.classList.toggle('hidden', !ended);
        el.chatTitle.textContent = ended ? ENDED_TITLE : LIVE_TITLE;
    }

    function setSendingEnabled(enabled) {
        for (const control of [el.chatInput, el.sendMessageBtn, el.selectFileBtn, el.selectFolderBtn]) {
            control.disabled = !enabled;
        }
    }

    function input() {
        return el.chatInput.value;
    }

    // Empties the line; with `text`, only while it still holds that text.
    function clearInput(text = null) {
        if (text === null || el.chatInput.value === text) {
            el.chatInput.value = '';
        }
    }

    function chooseFiles() {
        el.fileInput.click();
    }

    function chooseFolder() {
        el.folderInput.click();
    }

    function onChatKeyDown(event) {
        if (event.key === 'Enter') {
            event.preventDefault();
            events.send(input());
        }
    }

    function listen() {
        el.selectFileBtn.addEventListener('click', events.chooseFiles);
        el.fileInput.addEventListener('change', () => {
            const files = Array.from(el.fileInput.files);
            el.fileInput.value = '';
            events.filesChosen(files);
        });
        el.selectFolderBtn.addEventListener('click', events.chooseFolder);
        el.folderInput.addEventListener('change', () => {
            const files = Array.from(el.folderInput.files);
            el.folderInput.value = '';
            events.folderChosen(files);
        });
        el.sendMessageBtn.addEventListener('click', () => events.send(input()));
        el.chatInput.addEventListener('keydown', onChatKeyDown);
    }

    return {
        get viewingEnded() {
            return viewingEnded;
        },
        scrollToEnd, scrollSoon, addText, addDivider, append, setEnded, setSendingEnabled, input, clearInput, chooseFiles,
        chooseFolder, listen,
    };
}

export { createChatView };

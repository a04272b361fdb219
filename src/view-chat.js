// The conversation: its history (messages and the file items the file view puts there), the
// line to write in, the file and folder choosers beside it, and its ended state.

import { isolatedName } from './dom.js';

// `events`: send(text), chooseFiles(), filesChosen(files), chooseFolder(), folderChosen(files).
function createChatView(el, events) {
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

    function addText(text, direction) {
        const item = document.createElement('div');
        item.className = `chat-message ${direction}`;
        item.textContent = text;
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

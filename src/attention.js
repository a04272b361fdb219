// Being noticed while the window is in the background: each arrival (a message, a file)
// counts in the title until the window has focus again and, unless the person turned it off,
// raises a desktop notification. The setting is remembered in the page's storage.

const SETTING_KEY = 'dropwave-notifications';
const PREVIEW_LENGTH = 80;
const NOTIFY_GAP_MS = 1000;

// The first line of a message, shortened, with format and bidi controls taken out.
function preview(text) {
    const line = String(text).replace(/[\p{Cf}\p{Cc}]/gu, (c) => (c === '\n' ? '\n' : '')).trim().split('\n')[0];
    return line.length > PREVIEW_LENGTH ? `${line.slice(0, PREVIEW_LENGTH - 3).trimEnd()}...` : line;
}

// `win`: the window (document, localStorage, Notification); `toggle`: the setting's checkbox.
function createAttention(win, toggle) {
    const doc = win.document;
    const baseTitle = doc.title;
    let unread = 0;
    let lastShown = 0;

    function readSetting() {
        try {
            return win.localStorage.getItem(SETTING_KEY) !== 'off';
        } catch (e) {
            console.warn('notification setting unreadable:', e);
            return true;
        }
    }
    let enabled = readSetting();

    function askPermission() {
        const N = win.Notification;
        if (enabled && N && N.permission === 'default') {
            N.requestPermission().catch((e) => console.warn('notification permission request failed:', e));
        }
    }

    function setEnabled(on) {
        enabled = on;
        try {
            win.localStorage.setItem(SETTING_KEY, on ? 'on' : 'off');
        } catch (e) {
            console.warn('notification setting not stored:', e);
        }
        askPermission();
    }

    function showCount() {
        doc.title = unread > 0 ? `(${unread}) ${baseTitle}` : baseTitle;
    }

    function arrived(title, text) {
        if (doc.hasFocus()) {
            return;
        }
        unread += 1;
        showCount();
        const N = win.Notification;
        // A burst of arrivals raises one notification; the title counts them all.
        if (!enabled || !N || N.permission !== 'granted' || Date.now() - lastShown < NOTIFY_GAP_MS) {
            return;
        }
        lastShown = Date.now();
        const note = new N(title, { body: preview(text), tag: `dropwave-${unread}` });
        note.onclick = () => win.focus();
    }

    win.addEventListener('focus', () => {
        unread = 0;
        showCount();
    });
    if (toggle) {
        toggle.checked = enabled;
        toggle.addEventListener('change', () => setEnabled(toggle.checked));
    }
    askPermission();
    return {
        message: (text) => arrived('New message', text),
        file: (name, size) => arrived('Incoming file', `${name} (${size})`),
        get unread() {
            return unread;
        },
    };
}

export { SETTING_KEY, preview, createAttention };

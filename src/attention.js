// Being noticed while the window is in the background: each arrival (a message, a file)
// counts in the title until the window has focus again and, where the setting is on, raises a
// desktop notification. The setting is remembered in the page's storage. In the app's window
// it is on unless turned off; in a browser it is off until the person turns it on, and the
// permission is asked from that click (browsers refuse a request made at load).

const SETTING_KEY = 'dropwave-notifications';
const PREVIEW_LENGTH = 80;
const NOTIFY_GAP_MS = 1000;

// The first line of a message, shortened, with format and bidi controls taken out.
function preview(text) {
    const line = String(text).replace(/[\p{Cf}\p{Cc}]/gu, (c) => (c === '\n' ? '\n' : '')).trim().split('\n')[0];
    return line.length > PREVIEW_LENGTH ? `${line.slice(0, PREVIEW_LENGTH - 3).trimEnd()}...` : line;
}

// `win`: the window (document, localStorage, Notification); `toggle`: the setting's checkbox;
// `onByDefault`: the setting before the person ever changed it, and the permission asked at
// load (the app's window).
function createAttention(win, toggle, { onByDefault = true } = {}) {
    const doc = win.document;
    const baseTitle = doc.title;
    let unread = 0;
    let lastShown = 0;

    function readSetting() {
        try {
            const stored = win.localStorage.getItem(SETTING_KEY);
            return stored === null ? onByDefault : stored !== 'off';
        } catch (e) {
            console.warn('notification setting unreadable:', e);
            return onByDefault;
        }
    }
    // In a browser, a setting without the browser's permission shows off: turning it on asks again.
    const permitted = onByDefault || !win.Notification || win.Notification.permission === 'granted';
    let enabled = readSetting() && permitted;

    function store(on) {
        try {
            win.localStorage.setItem(SETTING_KEY, on ? 'on' : 'off');
        } catch (e) {
            console.warn('notification setting not stored:', e);
        }
    }

    // A refusal turns the setting off again, so the checkbox says what will happen.
    function askPermission() {
        const N = win.Notification;
        if (!enabled || !N || N.permission !== 'default') {
            return;
        }
        N.requestPermission().then((answer) => {
            if (answer === 'denied' && !onByDefault) {
                enabled = false;
                store(false);
                if (toggle) {
                    toggle.checked = false;
                }
            }
        }).catch((e) => console.warn('notification permission request failed:', e));
    }

    // From the checkbox's change, within the person's click.
    function setEnabled(on) {
        enabled = on;
        store(on);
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
    if (onByDefault) {
        askPermission();
    }
    return {
        message: (text) => arrived('New message', text),
        file: (name, size) => arrived('Incoming file', `${name} (${size})`),
        get unread() {
            return unread;
        },
    };
}

export { SETTING_KEY, preview, createAttention };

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
    // Files arriving within NOTIFY_GAP_MS of each other are one notification, counted.
    let fileBurst = null;
    let notes = 0;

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

    // `tag`: a notification of the same tag replaces the one shown.
    function notify(title, text, tag) {
        const N = win.Notification;
        if (!enabled || !N || N.permission !== 'granted') {
            return;
        }
        const note = new N(title, { body: preview(text), tag });
        note.onclick = () => win.focus();
    }

    function counted() {
        if (doc.hasFocus()) {
            return false;
        }
        unread += 1;
        showCount();
        return true;
    }

    function message(text, sender) {
        if (counted()) {
            notes += 1;
            notify(sender ? `Message from ${preview(sender)}` : 'New message', text, `dropwave-${notes}`);
        }
    }

    // One notification per burst, redrawn as its count grows: who sends, how many, the first name.
    function file(name, size, sender) {
        if (!counted()) {
            return;
        }
        const now = Date.now();
        if (fileBurst === null || now - fileBurst.last >= NOTIFY_GAP_MS) {
            notes += 1;
            fileBurst = { count: 0, first: `${name} (${size})`, tag: `dropwave-${notes}` };
        }
        fileBurst.last = now;
        fileBurst.count += 1;
        const who = sender ? preview(sender) : 'The other device';
        const { count, first } = fileBurst;
        const title = count === 1 ? `${who} sent a file` : `${who} sent ${count.toLocaleString('en-US')} files`;
        notify(title, count === 1 ? first : `${first} and ${(count - 1).toLocaleString('en-US')} more`, fileBurst.tag);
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
        message,
        file,
        get unread() {
            return unread;
        },
    };
}

export { SETTING_KEY, preview, createAttention };

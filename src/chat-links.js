// Web links in a chat message: which runs of its text are http and https URLs. The rest of
// the text, and every other scheme, stays text.

// From the scheme to the first blank, or the first character a link never holds as it is.
const LINK_RUN = /\bhttps?:\/\/[^\s<>"`{}|\\^\u0000-\u001f\u007f]+/gi;
// Punctuation that ends a sentence rather than the link.
const TRAILING = new Set(['.', ',', ';', ':', '!', '?', '\'', '"', '*']);
const CLOSING = { ')': '(', ']': '[' };
// What the host's opener takes at most.
const MAX_LINK_LENGTH = 8192;

const count = (text, ch) => text.split(ch).length - 1;

// A closing bracket at the end belongs to the link only when the link opened it.
function trimTrailing(run) {
    let end = run.length;
    for (;;) {
        const last = run[end - 1];
        const kept = run.slice(0, end);
        if (TRAILING.has(last) || (CLOSING[last] && count(kept, CLOSING[last]) < count(kept, last))) {
            end -= 1;
        } else {
            return kept;
        }
    }
}

// The URL a run names, as the browser writes it; null when it names none.
function webUrl(run) {
    if (run.length > MAX_LINK_LENGTH) {
        return null;
    }
    try {
        const url = new URL(run);
        return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname ? url.href : null;
    } catch {
        // Not a URL after all: it stays text.
        return null;
    }
}

// The message as parts in order: { text } for plain text, { text, href } for a link (`text`
// as written, `href` the URL it names).
function linkParts(message) {
    const parts = [];
    let at = 0;
    const addText = (text) => {
        if (text) {
            const last = parts[parts.length - 1];
            if (last && !last.href) {
                last.text += text;
            } else {
                parts.push({ text });
            }
        }
    };
    for (const match of message.matchAll(LINK_RUN)) {
        const run = trimTrailing(match[0]);
        const href = webUrl(run);
        if (href) {
            addText(message.slice(at, match.index));
            parts.push({ text: run, href });
            at = match.index + run.length;
        }
    }
    addText(message.slice(at));
    return parts;
}

export { linkParts };

// The names a received file or folder entry gets on the saving side: the same rules the host
// applies to downloads and to the entries of a folder stream (docs/folder-transfer.md), so a
// folder saved by a browser is named as the app would name it.

// Longer than this after the last dot, it is part of the name rather than a type.
const MAX_EXTENSION_CHARS = 32;
// What most file systems take for one name, in bytes of UTF-8.
const NAME_MAX_BYTES = 255;
// Deeper paths fail the stream.
const MAX_FOLDER_DEPTH = 128;

const encoder = new TextEncoder();
const utf8Length = (s) => encoder.encode(s).length;

// Control, bidi and format characters, line and paragraph separators, noncharacters, and the
// characters Windows refuses in names.
const DROPPED = /[\u0000-\u001f\u007f-\u009f\p{Cf}\p{Zl}\p{Zp}<>:"|?*]/u;
const isNonCharacter = (c) => (c & 0xfffe) === 0xfffe || (c >= 0xfdd0 && c <= 0xfdef);
const BLANK = /^[\s\u0085\p{Zs}]$/u;
const isBlankOrDot = (ch) => ch === '.' || BLANK.test(ch);

// Windows opens the device, whatever the extension: "con.txt", "NUL .tar.gz".
const DEVICES = new Set(['CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$']);
for (const digit of '123456789\u00b9\u00b2\u00b3') {
    DEVICES.add(`COM${digit}`);
    DEVICES.add(`LPT${digit}`);
}
function isDeviceName(name) {
    return DEVICES.has(name.split('.')[0].replace(/[\s\u0085\p{Zs}]+$/u, '').toUpperCase());
}

// The extension follows the last dot, unless that dot starts the name.
function split(name) {
    const dot = name.lastIndexOf('.');
    if (dot <= 0 || name.length - dot > MAX_EXTENSION_CHARS) {
        return { stem: name, ext: '' };
    }
    return { stem: name.slice(0, dot), ext: name.slice(dot) };
}

// `stem` cut at a whole code point so that stem + tail takes at most maxBytes of UTF-8.
function fit(stem, tail, maxBytes) {
    let budget = maxBytes - utf8Length(tail);
    let out = '';
    for (const ch of stem) {
        budget -= utf8Length(ch);
        if (budget < 0) {
            break;
        }
        out += ch;
    }
    return out;
}

// A name that is safe to create: the last component of `suggested`, cleaned.
function safeFileName(suggested, maxBytes = NAME_MAX_BYTES) {
    const last = String(suggested).replace(/\\/g, '/').split('/').pop();
    let clean = '';
    for (const ch of last) {
        const c = ch.codePointAt(0);
        // A surrogate without its pair is no character.
        if (!DROPPED.test(ch) && !isNonCharacter(c) && !(c >= 0xd800 && c <= 0xdfff)) {
            clean += ch;
        }
    }
    // Leading dots hide the file; trailing dots and blanks vanish on Windows.
    clean = clean.replace(/^[.\s\u0085\p{Zs}]+/u, '').replace(/[.\s\u0085\p{Zs}]+$/u, '');
    if (clean === '') {
        clean = 'download';
    }
    if (isDeviceName(clean)) {
        clean = `_${clean}`;
    }
    const { stem: whole, ext } = split(clean);
    let stem = fit(whole, ext, maxBytes);
    if (ext === '') {
        while (stem !== '' && isBlankOrDot(stem.slice(-1))) {
            stem = stem.slice(0, -1);
        }
    }
    if (stem === '') {
        return fit('download', ext, maxBytes) + ext;
    }
    return stem + ext;
}

// `name`, or its first "name (N).ext" form for which `taken` says false. `state.next`, kept
// between calls for the same name, spares trying again the numbers already given out.
// `taken` may answer with a promise: the answer is then a promise too.
function uniqueFileName(name, taken, maxBytes = NAME_MAX_BYTES, state = { next: 0 }) {
    const { stem, ext } = split(name);
    const candidate = () => {
        const tail = ` (${state.next})${ext}`;
        return fit(stem, tail, maxBytes) + tail;
    };
    const first = state.next < 1;
    if (first) {
        state.next = 1;
    }
    const answer = first ? taken(name) : null;
    if (answer && typeof answer.then === 'function') {
        return (async () => {
            if (!await answer) {
                return name;
            }
            for (;; state.next += 1) {
                const c = candidate();
                if (!await taken(c)) {
                    state.next += 1;
                    return c;
                }
            }
        })();
    }
    if (first && !answer) {
        return name;
    }
    for (;; state.next += 1) {
        const c = candidate();
        if (!taken(c)) {
            state.next += 1;
            return c;
        }
    }
}

// A folder entry's path (its raw bytes) as the components it is saved under: read as UTF-8,
// split at both separators, empty components, "." and ".." left out, each cleaned. Null for a
// path that names nothing or is too deep (the stream then fails).
function folderPathComponents(raw, maxBytes = NAME_MAX_BYTES) {
    const text = typeof raw === 'string' ? raw : new TextDecoder('utf-8').decode(raw);
    const parts = text.split(/[/\\]/).filter((p) => p !== '' && p !== '.' && p !== '..');
    if (parts.length === 0 || parts.length > MAX_FOLDER_DEPTH) {
        return null;
    }
    return parts.map((p) => safeFileName(p, maxBytes));
}

export { NAME_MAX_BYTES, MAX_FOLDER_DEPTH, safeFileName, uniqueFileName, folderPathComponents };
